# The bootstrap's build configuration: the values behind BootstrapBuildConfig
# (src/app/bootstrap_config.h), as cache variables with defaults.
#
#   velmora_configure_bootstrap_settings(<output header>)
#
# writes the header that src/app/bootstrap_config.cpp compiles in (from src/app/bootstrap_config.h.in). Every value
# is checked here, so a build setting can never break the generated C++ or
# hand the program a malformed identifier. The Sentry endpoint is not repeated
# here: it comes from VELMORA_SENTRY_HOST, VELMORA_SENTRY_PROJECT and
# VELMORA_SENTRY_KEY (src/sentry), which the configuration reads through
# sentry/build_settings.h. The version, VELMORA_VERSION, is read by src/net
# too (the user agent reports it), so the top CMakeLists.txt includes this
# file and checks it before any library.

# Decimal text, as the launcher core and a Java launcher receive it (they may
# read it as a number): "933", never "1.0.0".
set(_velmora_version_help "Version of the bootstrap: decimal digits, such as 933")
# A build folder configured when the default was "1.0.0" still holds it, under
# the old help text: it moves to the new default rather than stop the build.
get_property(_velmora_old_help CACHE VELMORA_VERSION PROPERTY HELPSTRING)
if(VELMORA_VERSION STREQUAL "1.0.0" AND _velmora_old_help STREQUAL "Version of the bootstrap")
  set(VELMORA_VERSION "1" CACHE STRING "${_velmora_version_help}" FORCE)
endif()
set(VELMORA_VERSION "1" CACHE STRING "${_velmora_version_help}")
set(VELMORA_BUILD_TIME "" CACHE STRING
  "Build time stamp, ISO 8601 UTC (YYYY-MM-DDThh:mm:ssZ); empty: the configure time")
set(VELMORA_BUILD_ID "" CACHE STRING
  "Build identifier, 40 hexadecimal digits; empty: the git commit, or 40 zeros")
set(VELMORA_MANIFEST_URL
  "http://127.0.0.1:8642/v1/products/launcher/6c61756e636865722d64656d6f2d70726f647563/linux.json"
  CACHE STRING "URL of the launcher product manifest")
set(VELMORA_HELP_URL "http://127.0.0.1:8642/help" CACHE STRING "Help link (not read by the program)")
set(VELMORA_JAVA_MAIN_CLASS "net.velmora.launcher.Main" CACHE STRING
  "Main class of the Java launcher")
set(VELMORA_GAME_ID "velmora" CACHE STRING "Product id; names the application-data folder")
set(VELMORA_SECOND_GAME_ID "velmora_marrowfen" CACHE STRING
  "Id of the second product (not read by the program)")
# The logging library reads the same setting (it seals with it); whichever
# folder comes first defines it.
set(VELMORA_LOG_PUBLIC_KEY "" CACHE STRING
  "Recipient public key for sealed log lines (64 hexadecimal digits, empty for none)")
set(VELMORA_MANIFEST_KEYS "" CACHE STRING
  "Ed25519 public keys product manifests must be signed with (64 hexadecimal digits each, separated by commas); empty: manifests are used unsigned")

# Fails the configuration unless `value` can stand between the quotes of a C++
# string literal as it is: printable ASCII without quote or backslash.
function(_velmora_require_plain_text name value)
  if(value MATCHES "[\"\\\\]" OR value MATCHES "[^ -~]")
    message(FATAL_ERROR "${name} must be printable ASCII without quote or backslash: '${value}'")
  endif()
endfunction()

# Fails the configuration unless VELMORA_MANIFEST_URL is an absolute http or
# https URL with a host and a path (no user name or password: the URL is
# compiled into the program, and printed); warns when it is plain http to a
# host other than this machine's loopback.
function(velmora_check_manifest_url)
  set(url "${VELMORA_MANIFEST_URL}")
  set(shape "an absolute http:// or https:// URL with a host and a path")
  if(NOT url MATCHES "^(https?)://([^/?#]*)(.*)$")
    message(FATAL_ERROR "VELMORA_MANIFEST_URL must be ${shape}, not '${url}'")
  endif()
  set(scheme "${CMAKE_MATCH_1}")
  set(authority "${CMAKE_MATCH_2}")
  set(rest "${CMAKE_MATCH_3}")
  string(TOLOWER "${authority}" authority)
  if(NOT authority MATCHES "^([a-z0-9]([a-z0-9.-]*[a-z0-9])?|\\[[0-9a-f:.]+\\])(:([0-9]+))?$")
    message(FATAL_ERROR "VELMORA_MANIFEST_URL must be ${shape}; its host '${authority}' is not "
                        "a host name, an IPv4 address or a bracketed IPv6 address with an "
                        "optional port: '${url}'")
  endif()
  set(host "${CMAKE_MATCH_1}")
  set(port "${CMAKE_MATCH_4}")
  if(NOT port STREQUAL "" AND (port LESS 1 OR port GREATER 65535))
    message(FATAL_ERROR "VELMORA_MANIFEST_URL has the port ${port}, outside 1 to 65535: '${url}'")
  endif()
  if(NOT rest MATCHES "^/[^ ?#]+(\\?[^ #]*)?$")
    message(FATAL_ERROR "VELMORA_MANIFEST_URL must be ${shape}; its path '${rest}' is not a "
                        "path after the host (with an optional query, without spaces or a "
                        "fragment): '${url}'")
  endif()
  if(scheme STREQUAL "http" AND NOT host MATCHES "^(127\\.[0-9.]+|localhost|\\[::1\\])$")
    message(WARNING "VELMORA_MANIFEST_URL is plain http to ${host}, which is not this machine's "
                    "loopback: whoever is on the way can read and change what the programs "
                    "fetch. A production build names the backend's https URL.")
  endif()
endfunction()

# The file that git keeps `name` (HEAD, refs/heads/...) in, for this tree
# (worktrees included).
function(_velmora_git_path out name)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --git-path "${name}"
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE file OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(file AND NOT IS_ABSOLUTE "${file}")
    set(file "${PROJECT_SOURCE_DIR}/${file}")
  endif()
  set(${out} "${file}" PARENT_SCOPE)
endfunction()

# Fails the configuration unless VELMORA_VERSION is decimal text.
function(velmora_check_version)
  if(NOT VELMORA_VERSION MATCHES "^[0-9]+$")
    message(FATAL_ERROR "VELMORA_VERSION must be decimal text, digits only (for example 933), "
                        "not '${VELMORA_VERSION}'")
  endif()
endfunction()

function(velmora_configure_bootstrap_settings output)
  velmora_check_version()

  # string(TIMESTAMP) honours SOURCE_DATE_EPOCH, so reproducible builds get a
  # fixed stamp without setting VELMORA_BUILD_TIME.
  set(build_time "${VELMORA_BUILD_TIME}")
  if(build_time STREQUAL "")
    string(TIMESTAMP build_time "%Y-%m-%dT%H:%M:%SZ" UTC)
  endif()
  if(NOT build_time MATCHES "^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]Z$")
    message(FATAL_ERROR "VELMORA_BUILD_TIME must look like 2021-03-01T13:25:59Z, not '${build_time}'")
  endif()

  set(build_id "${VELMORA_BUILD_ID}")
  if(build_id STREQUAL "")
    set(build_id "0000000000000000000000000000000000000000")
    find_package(Git QUIET)
    if(GIT_FOUND)
      execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
        OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE git_result ERROR_QUIET)
      if(git_result EQUAL 0 AND commit MATCHES "^[0-9a-f]+$")
        string(LENGTH "${commit}" commit_length)
        if(commit_length EQUAL 40)
          set(build_id "${commit}")
        endif()
        # Configure again when HEAD moves, so the id names the commit built.
        _velmora_git_path(head_file HEAD)
        execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --symbolic-full-name HEAD
          WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
          OUTPUT_VARIABLE head_ref OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        set(watched "${head_file}")
        if(head_ref MATCHES "^refs/")
          _velmora_git_path(ref_file "${head_ref}")
          list(APPEND watched "${ref_file}")
        endif()
        foreach(file IN LISTS watched)
          if(EXISTS "${file}")
            set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
          endif()
        endforeach()
      endif()
    endif()
  endif()
  string(TOLOWER "${build_id}" build_id)
  string(LENGTH "${build_id}" build_id_length)
  if(NOT build_id MATCHES "^[0-9a-f]+$" OR NOT build_id_length EQUAL 40)
    message(FATAL_ERROR "VELMORA_BUILD_ID must be 40 hexadecimal digits, not '${build_id}'")
  endif()

  if(NOT VELMORA_GAME_ID MATCHES "^[A-Za-z0-9_.-]+$" OR VELMORA_GAME_ID MATCHES "^\\.\\.?$")
    message(FATAL_ERROR "VELMORA_GAME_ID must be a plain folder name, not '${VELMORA_GAME_ID}'")
  endif()
  string(LENGTH "${VELMORA_LOG_PUBLIC_KEY}" key_length)
  if(NOT VELMORA_LOG_PUBLIC_KEY MATCHES "^[0-9A-Fa-f]*$" OR
     NOT (key_length EQUAL 0 OR key_length EQUAL 64))
    message(FATAL_ERROR "VELMORA_LOG_PUBLIC_KEY must be 64 hexadecimal digits or empty")
  endif()
  # The trusted manifest keys, as lower-case digits joined by commas.
  string(REGEX REPLACE "[,; \t\r\n]+" ";" manifest_keys "${VELMORA_MANIFEST_KEYS}")
  set(configured_keys "")
  foreach(key IN LISTS manifest_keys)
    if(key STREQUAL "")
      continue()
    endif()
    string(LENGTH "${key}" manifest_key_length)
    if(NOT key MATCHES "^[0-9A-Fa-f]+$" OR NOT manifest_key_length EQUAL 64)
      message(FATAL_ERROR "VELMORA_MANIFEST_KEYS must be public keys of 64 hexadecimal digits separated by commas, not '${key}'")
    endif()
    string(TOLOWER "${key}" key)
    list(APPEND configured_keys "${key}")
  endforeach()
  list(JOIN configured_keys "," VELMORA_CONFIGURED_MANIFEST_KEYS)

  foreach(name VELMORA_MANIFEST_URL VELMORA_HELP_URL VELMORA_JAVA_MAIN_CLASS
               VELMORA_SECOND_GAME_ID)
    _velmora_require_plain_text(${name} "${${name}}")
  endforeach()
  velmora_check_manifest_url()

  set(VELMORA_CONFIGURED_BUILD_TIME "${build_time}")
  set(VELMORA_CONFIGURED_BUILD_ID "${build_id}")
  # For the programs that print it without the build configuration (quiver
  # --version).
  set_property(GLOBAL PROPERTY VELMORA_CONFIGURED_BUILD_ID "${build_id}")
  configure_file(${PROJECT_SOURCE_DIR}/src/app/bootstrap_config.h.in ${output} @ONLY)
endfunction()
