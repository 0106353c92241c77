# Helpers that keep each folder's CMakeLists.txt to a few lines.

# norv_library(<folder> [DEPS targets...])
# Builds every .cpp under <folder>/ (main.cpp files and subfolders with a
# CMakeLists.txt of their own excluded) into the static library
# norv_<folder>. Sources are globbed so that adding a file needs no
# CMake change.
function(norv_library folder)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/${folder}/*.cpp ${CMAKE_SOURCE_DIR}/${folder}/*.c)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  # A subfolder with a CMakeLists.txt of its own is a library of its own.
  file(GLOB_RECURSE own_lists CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*/CMakeLists.txt)
  foreach(own IN LISTS own_lists)
    get_filename_component(own_dir ${own} DIRECTORY)
    set(kept "")
    foreach(source IN LISTS sources)
      string(FIND "${source}" "${own_dir}/" at)
      if(NOT at EQUAL 0)
        list(APPEND kept ${source})
      endif()
    endforeach()
    set(sources ${kept})
  endforeach()
  if(sources)
    add_library(norv_${folder} STATIC ${sources})
    target_include_directories(norv_${folder} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(norv_${folder} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    # Headers only so far.
    add_library(norv_${folder} INTERFACE)
    target_include_directories(norv_${folder} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(norv_${folder} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# norv_tests(<folder> [DEPS targets...])
# One test executable per library: every .cpp under tests/<folder>/, linked
# with GoogleTest; each test case is registered with CTest and labelled with
# the folder's name.
function(norv_tests folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${folder}/*.cpp)
  if(NOT sources)
    return()
  endif()
  set(target ${folder}_tests)
  # Each program gets a runtime folder of its own, removed at its end.
  add_executable(${target} ${sources} ${CMAKE_SOURCE_DIR}/tests/support/program/PrivateRuntimeFolder.cpp)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} norv_testsupport GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${folder} TIMEOUT 120
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
endfunction()

# norv_bench(<name> <source> [DEPS targets...])
function(norv_bench name source)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${name} ${source})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark_main)
endfunction()
