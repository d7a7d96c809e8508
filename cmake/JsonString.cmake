# json_string(<out> <text>): sets <out> to <text> as a JSON string literal,
# quotes included, for string(JSON ... SET), which takes JSON values only.
# Escapes the backslash, the quote and every control character; other bytes,
# UTF-8 sequences included, are kept as they are.
function(json_string out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REPLACE "\n" "\\n" text "${text}")
  string(REPLACE "\r" "\\r" text "${text}")
  string(REPLACE "\t" "\\t" text "${text}")
  # The remaining control characters (file(READ) never yields NUL).
  foreach(code RANGE 1 31)
    string(ASCII ${code} character)
    string(HEX "${character}" hex)
    string(REPLACE "${character}" "\\u00${hex}" text "${text}")
  endforeach()
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()
