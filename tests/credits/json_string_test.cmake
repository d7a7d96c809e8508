# Checks cmake/JsonString.cmake, which the credits generator uses to put
# licence texts into JSON: every tricky text must read back unchanged.
#   cmake -DMODULE_DIR=<cmake dir> -P json_string_test.cmake
cmake_minimum_required(VERSION 3.20)
include(${MODULE_DIR}/JsonString.cmake)

string(ASCII 1 soh)
string(ASCII 9 tab)
string(ASCII 12 formfeed)
string(ASCII 13 cr)
string(ASCII 31 us)
set(cases
  "plain"
  "quotes \" and a backslash \\ and \\n not a line break"
  "tab${tab}form feed${formfeed}return${cr}controls${soh}${us}"
  "line one\nline two\n"
  "café — UTF-8"
  "{\"looks\": [\"like JSON\"]}"
  "")
list(APPEND cases "semicolons a\;b and [brackets]")

set(failures 0)
foreach(text IN LISTS cases)
  json_string(encoded "${text}")
  string(JSON decoded ERROR_VARIABLE error GET "{\"v\": ${encoded}}" v)
  # Strict JSON readers refuse raw control characters inside strings.
  if(error OR NOT decoded STREQUAL text OR encoded MATCHES "[${soh}-${us}]")
    message(SEND_ERROR "json_string: \"${text}\" gave ${encoded}, read back as \"${decoded}\" ${error}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures} case(s) failed")
endif()
