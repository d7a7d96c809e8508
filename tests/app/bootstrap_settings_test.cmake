# The build-settings check of cmake/BootstrapBuildSettings.cmake, run as a
# script: every malformed value must stop the configuration with a message
# naming the setting, and good values must reach the generated header as
# they are.
#
#   cmake -DMODULE_DIR=<cmake/> -DSOURCE_DIR=<tree> -DWORK_DIR=<scratch> -P bootstrap_settings_test.cmake
#
# Each case runs in a child of this script (-DCASE=<name>), which sets the
# value and configures the header.

if(DEFINED CASE)
  set(PROJECT_SOURCE_DIR ${SOURCE_DIR})
  include(${MODULE_DIR}/BootstrapBuildSettings.cmake)
  set(VELMORA_VERSION "933")
  set(VELMORA_BUILD_TIME "2021-03-01T13:25:59Z")
  set(VELMORA_BUILD_ID "0123456789ABCDEF0123456789abcdef01234567")
  if(CASE STREQUAL "good")
    set(VELMORA_MANIFEST_URL "https://example.invalid/v1/products/launcher/x/linux.json")
    set(VELMORA_LOG_PUBLIC_KEY "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF")
    # Two keys, as an operator rotating them writes them.
    set(VELMORA_MANIFEST_KEYS
      " 00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff;ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100, ")
  elseif(CASE STREQUAL "version")
    set(VELMORA_VERSION "9a")
  elseif(CASE STREQUAL "version_dotted")
    # What the build used to default to: the core and a Java launcher read a
    # number.
    set(VELMORA_VERSION "1.0.0")
  elseif(CASE STREQUAL "version_empty")
    set(VELMORA_VERSION "")
  elseif(CASE STREQUAL "time")
    set(VELMORA_BUILD_TIME "2021-03-01 13:25:59")
  elseif(CASE STREQUAL "id_short")
    set(VELMORA_BUILD_ID "0123456789abcdef")
  elseif(CASE STREQUAL "id_not_hex")
    set(VELMORA_BUILD_ID "g123456789abcdef0123456789abcdef01234567")
  elseif(CASE STREQUAL "game_id_path")
    set(VELMORA_GAME_ID "../velmora")
  elseif(CASE STREQUAL "game_id_dot")
    set(VELMORA_GAME_ID "..")
  elseif(CASE STREQUAL "url_quote")
    set(VELMORA_MANIFEST_URL "https://x/\";int y=1;//")
  elseif(CASE STREQUAL "url_backslash")
    set(VELMORA_MANIFEST_URL "https://x/\\n")
  elseif(CASE STREQUAL "class_newline")
    set(VELMORA_JAVA_MAIN_CLASS "net.velmora\nMain")
  elseif(CASE STREQUAL "key_odd")
    set(VELMORA_LOG_PUBLIC_KEY "abc")
  elseif(CASE STREQUAL "manifest_key_short")
    set(VELMORA_MANIFEST_KEYS "00112233445566778899aabbccddeeff,00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff")
  elseif(CASE STREQUAL "manifest_key_not_hex")
    set(VELMORA_MANIFEST_KEYS "x0112233445566778899aabbccddeeff00112233445566778899aabbccddeeff")
  elseif(CASE STREQUAL "url")
    set(VELMORA_MANIFEST_URL "${URL}")
  endif()
  velmora_configure_bootstrap_settings(${WORK_DIR}/${CASE}/app/bootstrap_config_values.h)
  return()
endif()

file(REMOVE_RECURSE ${WORK_DIR})

# run_case(<name> [<manifest URL>]): the case "url" takes the URL to set.
function(run_case name)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DCASE=${name} -DMODULE_DIR=${MODULE_DIR}
            -DSOURCE_DIR=${SOURCE_DIR} -DWORK_DIR=${WORK_DIR} "-DURL=${ARGV1}"
            -P ${CMAKE_CURRENT_LIST_FILE}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(result "${result}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

# expect_refused(<what> <setting> <case>): the case just run stopped, naming
# the setting, and wrote no header.
function(expect_refused what setting name)
  if(result EQUAL 0)
    message(FATAL_ERROR "${what}: a malformed ${setting} was accepted")
  endif()
  string(FIND "${err}" "${setting}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${what}: the failure does not name ${setting}: ${err}")
  endif()
  if(EXISTS ${WORK_DIR}/${name})
    message(FATAL_ERROR "${what}: a header was written for a malformed ${setting}")
  endif()
endfunction()

run_case(good)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "good values were refused: ${err}")
endif()
file(READ ${WORK_DIR}/good/app/bootstrap_config_values.h header)
foreach(expected
    "version[] = \"933\";"
    "buildTime[] = \"2021-03-01T13:25:59Z\";"
    # The build id is stored in lower case.
    "buildId[] = \"0123456789abcdef0123456789abcdef01234567\";"
    "manifestUrl[] = \"https://example.invalid/v1/products/launcher/x/linux.json\";"
    "gameId[] = \"velmora\";"
    "logSealPublicKey[] = \"00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF\";"
    # Trusted manifest keys: lower case, joined by commas.
    "manifestTrustedKeys[] = \"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff,ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100\";")
  string(FIND "${header}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "generated header lacks '${expected}':\n${header}")
  endif()
endforeach()

foreach(pair
    "version|VELMORA_VERSION" "version_dotted|VELMORA_VERSION" "version_empty|VELMORA_VERSION"
    "time|VELMORA_BUILD_TIME"
    "id_short|VELMORA_BUILD_ID" "id_not_hex|VELMORA_BUILD_ID" "game_id_path|VELMORA_GAME_ID"
    "game_id_dot|VELMORA_GAME_ID" "url_quote|VELMORA_MANIFEST_URL"
    "url_backslash|VELMORA_MANIFEST_URL" "class_newline|VELMORA_JAVA_MAIN_CLASS"
    "key_odd|VELMORA_LOG_PUBLIC_KEY" "manifest_key_short|VELMORA_MANIFEST_KEYS"
    "manifest_key_not_hex|VELMORA_MANIFEST_KEYS")
  string(REPLACE "|" ";" parts "${pair}")
  list(GET parts 0 name)
  list(GET parts 1 setting)
  run_case(${name})
  expect_refused("case ${name}" ${setting} ${name})
endforeach()

# The manifest URL: an absolute http(s) URL with a host and a path. Each
# refused one must name the setting and write no header.
foreach(url
    "notaurl"
    ""
    "ftp://example.invalid/linux.json"
    "/v1/products/launcher/x/linux.json"
    # Scheme without its two slashes, empty host, no path, only "/".
    "https:example.invalid/linux.json"
    "https:///v1/linux.json"
    "https://example.invalid"
    "https://example.invalid/"
    # Credentials would be compiled in and printed.
    "https://user:secret@example.invalid/linux.json"
    "https://example.invalid:0/linux.json"
    "https://example.invalid:65536/linux.json"
    "https://example.invalid:port/linux.json"
    "https://exa_mple.invalid/linux.json"
    "https://example.invalid/a b.json"
    "https://example.invalid/linux.json#top")
  run_case(url "${url}")
  expect_refused("the manifest URL '${url}'" VELMORA_MANIFEST_URL url)
endforeach()

# Accepted ones; plain http warns unless it goes to this machine's loopback.
foreach(pair
    "https://example.invalid:8443/v1/products/launcher/x/linux.json?channel=beta|quiet"
    "https://[2001:db8::1]/linux.json|quiet"
    "http://127.0.0.1:8642/v1/products/launcher/x/linux.json|quiet"
    "http://localhost/linux.json|quiet"
    "http://LOCALHOST/linux.json|quiet"
    "http://[::1]:8642/linux.json|quiet"
    "http://example.invalid/linux.json|warns"
    "http://10.0.0.1/linux.json|warns"
    "http://127.example.invalid/linux.json|warns")
  string(REPLACE "|" ";" parts "${pair}")
  list(GET parts 0 url)
  list(GET parts 1 expected)
  file(REMOVE_RECURSE ${WORK_DIR}/url)
  run_case(url "${url}")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "the manifest URL '${url}' was refused: ${err}")
  endif()
  string(FIND "${err}" "plain http" warned)
  if(expected STREQUAL "warns" AND warned EQUAL -1)
    message(FATAL_ERROR "the manifest URL '${url}' gave no warning: ${err}")
  elseif(expected STREQUAL "quiet" AND NOT warned EQUAL -1)
    message(FATAL_ERROR "the manifest URL '${url}' gave a warning: ${err}")
  endif()
  file(READ ${WORK_DIR}/url/app/bootstrap_config_values.h header)
  string(FIND "${header}" "manifestUrl[] = \"${url}\";" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "generated header lacks the manifest URL '${url}':\n${header}")
  endif()
endforeach()
