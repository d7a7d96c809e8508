# Turns a folder's files into a compiled-in, read-only resource set, run at
# build time:
#   cmake -DSET=<C++ name> -DHEADER=<include> -DNAMESPACE=<ns> -DOUTPUT=<source.cpp>
#         -DFILES=<file;file;...> -P GenerateResources.cmake
#
# The source defines `const ResourceSet <SET>` (the type declared in HEADER,
# an aggregate of a pointer to and a count of ResourceFile { name, bytes })
# in NAMESPACE. Each file is one entry named after its file name, its bytes as
# a string literal; the entries are sorted byte-wise by name, so that lookups
# can bisect. Two files with the same name stop the build.
cmake_minimum_required(VERSION 3.20)
include(${CMAKE_CURRENT_LIST_DIR}/WriteIfChanged.cmake)

foreach(argument SET HEADER NAMESPACE OUTPUT)
  if(NOT ${argument})
    message(FATAL_ERROR "usage: cmake -DSET=<name> -DHEADER=<include> -DNAMESPACE=<ns> "
                        "-DOUTPUT=<file> -DFILES=<list> -P ${CMAKE_CURRENT_LIST_FILE}")
  endif()
endforeach()

set(names "")
foreach(file IN LISTS FILES)
  get_filename_component(name "${file}" NAME)
  if(name IN_LIST names)
    message(FATAL_ERROR "resources: two files named ${name}")
  endif()
  list(APPEND names "${name}")
  set(path_of_${name} "${file}")
endforeach()
if(names STREQUAL "")
  message(FATAL_ERROR "resources: no files given")
endif()
list(SORT names COMPARE STRING)

# Raw literals keep the bytes as they are (UTF-8 text included); a file that
# contains the delimiter or a carriage return stops the build.
set(delimiter "resource")
set(source "// Generated at build time by cmake/GenerateResources.cmake. Do not edit.\n")
string(APPEND source "#include \"${HEADER}\"\n\nnamespace ${NAMESPACE} {\nnamespace {\n\n")
string(APPEND source "constexpr ResourceFile kFiles[] = {\n")
foreach(name IN LISTS names)
  # The text form of file(READ) drops carriage returns, the HEX form is
  # exact: a file whose two forms differ in length cannot be carried as a
  # literal. (A carriage return could not anyway: the compiler's line-end
  # translation inside a raw literal may change it.)
  file(READ "${path_of_${name}}" bytes)
  file(READ "${path_of_${name}}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR length "${hex_length} / 2")
  string(LENGTH "${bytes}" text_length)
  if(NOT text_length EQUAL length)
    message(FATAL_ERROR "resources: ${name} holds a carriage return or another byte "
                        "that file(READ) does not keep")
  endif()
  string(FIND "${bytes}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "resources: ${name} contains the literal's delimiter")
  endif()
  string(APPEND source "    {\"${name}\",\n     std::string_view(R\"${delimiter}(${bytes})${delimiter}\", ${length})},\n")
endforeach()
string(APPEND source "};\n\n}  // namespace\n\n")
string(APPEND source "extern const ResourceSet ${SET} = {kFiles, sizeof kFiles / sizeof kFiles[0]};\n")
string(APPEND source "\n}  // namespace ${NAMESPACE}\n")

write_if_changed(${OUTPUT} "${source}")
