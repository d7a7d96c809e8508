# Checks cmake/GenerateResources.cmake on small folders: names come out
# sorted, and a file it cannot carry unchanged stops it.
#   cmake -DMODULE_DIR=<cmake dir> -DWORK_DIR=<empty scratch dir> -P generate_resources_test.cmake
cmake_minimum_required(VERSION 3.20)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/a ${WORK_DIR}/b)
string(ASCII 13 cr)
file(WRITE ${WORK_DIR}/a/z.json "{}")
file(WRITE ${WORK_DIR}/a/en-US.json "{\"é\": [\"\\\"quoted\\\"\"]}\n")
file(WRITE ${WORK_DIR}/a/enp.json "")
file(WRITE ${WORK_DIR}/b/z.json "{}")
file(WRITE ${WORK_DIR}/b/delimiter.json "text )resource\" more")
file(WRITE ${WORK_DIR}/b/cr.json "line${cr}\nline")

function(generate result output)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DSET=kTest -DHEADER=test.h -DNAMESPACE=test
            -DOUTPUT=${output} "-DFILES=${ARGN}" -P ${MODULE_DIR}/GenerateResources.cmake
    RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
  set(${result} ${status} PARENT_SCOPE)
endfunction()

set(failures 0)
macro(fail text)
  message(SEND_ERROR "${text}")
  math(EXPR failures "${failures} + 1")
endmacro()

generate(status ${WORK_DIR}/good.cpp ${WORK_DIR}/a/z.json ${WORK_DIR}/a/en-US.json
         ${WORK_DIR}/a/enp.json)
if(NOT status EQUAL 0)
  fail("a good folder was refused")
else()
  file(READ ${WORK_DIR}/good.cpp source)
  string(FIND "${source}" "\"en-US.json\"" us)
  string(FIND "${source}" "\"enp.json\"" enp)
  string(FIND "${source}" "\"z.json\"" z)
  if(us EQUAL -1 OR NOT us LESS enp OR NOT enp LESS z)
    fail("names not in byte order: ${source}")
  endif()
  # The length counts bytes: 21 characters, and "é" takes two.
  file(READ ${WORK_DIR}/a/en-US.json bytes)
  string(FIND "${source}" "R\"resource(${bytes})resource\", 23)" literal)
  if(literal EQUAL -1)
    fail("en-US.json not carried byte for byte: ${source}")
  endif()
endif()

foreach(bad delimiter cr)
  generate(status ${WORK_DIR}/${bad}.cpp ${WORK_DIR}/b/${bad}.json)
  if(status EQUAL 0 OR EXISTS ${WORK_DIR}/${bad}.cpp)
    fail("${bad}.json was accepted")
  endif()
endforeach()
generate(status ${WORK_DIR}/twice.cpp ${WORK_DIR}/a/z.json ${WORK_DIR}/b/z.json)
if(status EQUAL 0)
  fail("two files of one name were accepted")
endif()
generate(status ${WORK_DIR}/none.cpp)
if(status EQUAL 0)
  fail("an empty list was accepted")
endif()

if(failures)
  message(FATAL_ERROR "${failures} case(s) failed")
endif()
