# Helpers shared by every folder's CMakeLists.txt.

set(PELLORA_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)

# Adds every folder below the given roots that holds a CMakeLists.txt.
function(pellora_add_folders)
  foreach(root IN LISTS ARGN)
    file(GLOB_RECURSE lists CONFIGURE_DEPENDS
         RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/${root}/CMakeLists.txt
         ${CMAKE_SOURCE_DIR}/${root}/*/CMakeLists.txt)
    list(SORT lists)
    foreach(l IN LISTS lists)
      get_filename_component(dir ${l} DIRECTORY)
      add_subdirectory(${CMAKE_SOURCE_DIR}/${dir} ${CMAKE_BINARY_DIR}/${dir})
    endforeach()
  endforeach()
endfunction()

# pellora_library(name SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A static (PIC) library of one folder; the repository root is on its include path,
# so headers are included as "core/...", "tq/core/...", "platform/time/...".
function(pellora_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${PELLORA_WARNINGS}>)
  if(A_DEPS)
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  endif()
  if(A_PRIVATE_DEPS)
    target_link_libraries(${name} PRIVATE ${A_PRIVATE_DEPS})
  endif()
endfunction()

# pellora_test(name SOURCES ... [DEPS ...] [ENV VAR=value ...])
# A GoogleTest executable; every test case runs in its own process under ctest.
function(pellora_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;ENV" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${PELLORA_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    PELLORA_SOURCE_DIR="${CMAKE_SOURCE_DIR}" PELLORA_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set(env
    "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
    "TQ_THREADS=" "PELLORA_IMAGE_BUDGET_MB=" "PELLORA_PERFLOG=")
  list(APPEND env ${A_ENV})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES ENVIRONMENT "${env}" TIMEOUT 300)
endfunction()

# pellora_benchmark(name SOURCES ... [DEPS ...])
function(pellora_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark Threads::Threads)
endfunction()

# pellora_folder_library(name [DEPS ...] [PRIVATE_DEPS ...])
# The library of the current folder: every .cpp/.c file in it (not below it).
# A folder with no sources yet is an interface target, so dependants link already.
function(pellora_folder_library name)
  cmake_parse_arguments(A "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(srcs)
    pellora_library(${name} SOURCES ${srcs} DEPS ${A_DEPS} PRIVATE_DEPS ${A_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

# pellora_folder_tests(prefix [DEPS ...] [ENV ...])
# One test executable per *_test.cpp file of the current folder, named prefix_<file>.
# Shared test helpers of the folder (*_testutil.cpp) are linked into each of them.
function(pellora_folder_tests prefix)
  cmake_parse_arguments(A "" "" "DEPS;ENV" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB utils CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_testutil.cpp)
  foreach(t IN LISTS tests)
    get_filename_component(base ${t} NAME_WE)
    string(REGEX REPLACE "_test$" "" base ${base})
    pellora_test(${prefix}_${base} SOURCES ${t} ${utils} DEPS ${A_DEPS} tests_support ENV ${A_ENV})
  endforeach()
endfunction()
