# Writes the compiled-in open-source credit documents, run at build time:
#   cmake -DCOMPONENTS=<file> -DOUTPUT=<source.cpp> -P GenerateCredits.cmake
#
# COMPONENTS is a CMake file that sets, per document, a list of
# "<name shown>|<Debian package>" entries:
#   VELMORA_CREDITS_DOCUMENTS   the documents' C++ names, e.g. COMMON_LICENSES
#   VELMORA_CREDITS_<document>  the entries of that document, in order
# Each entry becomes {"name", "version", "url", "license"}: the version and the
# web address of the installed package (dpkg-query's Version and Homepage),
# and the package's full copyright file as the licence text. A component whose
# package is not installed stops the build: the credits must list what the
# build really uses.
cmake_minimum_required(VERSION 3.20)

if(NOT COMPONENTS OR NOT OUTPUT)
  message(FATAL_ERROR "usage: cmake -DCOMPONENTS=<file> -DOUTPUT=<file> -P ${CMAKE_CURRENT_LIST_FILE}")
endif()
include(${COMPONENTS})

include(${CMAKE_CURRENT_LIST_DIR}/JsonString.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/WriteIfChanged.cmake)

function(package_field out package field)
  execute_process(
    COMMAND dpkg-query -W "-f=\${${field}}" ${package}
    OUTPUT_VARIABLE value
    ERROR_VARIABLE error
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "credits: cannot query the Debian package ${package}: ${error}"
                        "Run scripts/install-deps.")
  endif()
  if(value STREQUAL "")
    message(FATAL_ERROR "credits: the package ${package} has no ${field}")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

function(credits_document out entries)
  set(document "{\"libraries\": []}")
  set(index 0)
  foreach(entry IN LISTS entries)
    string(REPLACE "|" ";" parts "${entry}")
    list(LENGTH parts count)
    if(NOT count EQUAL 2)
      message(FATAL_ERROR "credits: \"${entry}\" is not <name>|<package>")
    endif()
    list(GET parts 0 name)
    list(GET parts 1 package)
    package_field(version ${package} Version)
    package_field(url ${package} Homepage)
    set(copyright /usr/share/doc/${package}/copyright)
    if(NOT EXISTS ${copyright})
      message(FATAL_ERROR "credits: ${copyright} is missing")
    endif()
    file(READ ${copyright} license)
    if(license STREQUAL "")
      message(FATAL_ERROR "credits: ${copyright} is empty")
    endif()

    string(JSON document SET "${document}" libraries ${index} "{}")
    foreach(key name version url license)
      json_string(value "${${key}}")
      string(JSON document SET "${document}" libraries ${index} ${key} "${value}")
    endforeach()
    math(EXPR index "${index} + 1")
  endforeach()
  set(${out} "${document}" PARENT_SCOPE)
endfunction()

set(delimiter "credits_json")
set(source "// Generated at build time by cmake/GenerateCredits.cmake from the installed\n")
string(APPEND source "// Debian packages. Do not edit.\n")
string(APPEND source "#include \"credits/credits.h\"\n\nnamespace util {\n")
foreach(name IN LISTS VELMORA_CREDITS_DOCUMENTS)
  credits_document(document "${VELMORA_CREDITS_${name}}")
  string(FIND "${document}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "credits: a licence text contains the literal's delimiter")
  endif()
  string(APPEND source "\nextern const char ${name}[] = R\"${delimiter}(${document})${delimiter}\";\n")
endforeach()
string(APPEND source "\n}  // namespace util\n")

# Rewritten only on change, so that an unrelated package change rebuilds nothing.
write_if_changed(${OUTPUT} "${source}")
