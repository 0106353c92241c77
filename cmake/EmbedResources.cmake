# cmake -DLIST=<resources.list> -DOUT=<file.cpp> -P EmbedResources.cmake
# Turns the resource list (lines "TYPE ID FILE", FILE relative to the list,
# '#' starts a comment) into a C++ table for plat::res::Get.
get_filename_component(base ${LIST} DIRECTORY)
file(STRINGS ${LIST} lines)
set(arrays "")
set(rows "")
set(n 0)
foreach(line IN LISTS lines)
  string(STRIP "${line}" line)
  if(line STREQUAL "" OR line MATCHES "^#")
    continue()
  endif()
  separate_arguments(fields UNIX_COMMAND "${line}")
  list(LENGTH fields count)
  if(NOT count EQUAL 3)
    message(FATAL_ERROR "${LIST}: a line needs TYPE ID FILE: ${line}")
  endif()
  list(GET fields 0 type)
  list(GET fields 1 id)
  list(GET fields 2 file)
  if(NOT id MATCHES "^[0-9]+$" OR NOT type MATCHES "^[A-Z_]+$")
    message(FATAL_ERROR "${LIST}: bad type or id: ${line}")
  endif()
  file(READ ${base}/${file} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const std::uint8_t r${n}[] = {${bytes}};\n")
  string(APPEND rows "    {\"${type}\", ${id}, r${n}, ${size}},\n")
  math(EXPR n "${n} + 1")
endforeach()
if(n EQUAL 0)
  set(rows "    {\"\", 0, nullptr, 0},\n")
endif()
file(WRITE ${OUT}.tmp
"// Generated from ${LIST}; do not edit.
#include \"platform/ResourceTable.h\"

namespace plat::res {
namespace {
${arrays}}  // namespace
const Entry kEntries[] = {
${rows}};
const std::size_t kEntryCount = ${n};
}  // namespace plat::res
")
configure_file(${OUT}.tmp ${OUT} COPYONLY)
