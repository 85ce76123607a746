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
  pellora_engine_visibility(${name})
  target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${PELLORA_WARNINGS}>)
  if(A_DEPS)
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  endif()
  if(A_PRIVATE_DEPS)
    target_link_libraries(${name} PRIVATE ${A_PRIVATE_DEPS})
  endif()
endfunction()

# Executables of the tests labelled "threaded", which `make tsan` builds and runs.
add_custom_target(threaded_tests)

# pellora_test(name SOURCES ... [DEPS ...] [ENV VAR=value ...] [LABELS ...])
# A GoogleTest executable; every test case runs in its own process under ctest.
function(pellora_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;ENV;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${PELLORA_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} plat_modules GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    PELLORA_SOURCE_DIR="${CMAKE_SOURCE_DIR}" PELLORA_BINARY_DIR="${CMAKE_BINARY_DIR}")
  pellora_module_host(${name})
  # Test executables live below tests/, not in bin/: they find the modules through the seam.
  target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/ModuleFolderForTests.cpp
                                 ${CMAKE_SOURCE_DIR}/tests/support/SanitizerOptionsForTests.cpp)
  if(PELLORA_SANITIZE)
    # The shared sanitizer runtime looks the settings up in the executable's dynamic symbols.
    target_link_options(${name} PRIVATE "LINKER:--export-dynamic-symbol=__asan_default_options")
  endif()
  # intercept_tls_get_addr=0 as in SanitizerOptionsForTests.cpp, here for the executables the tests run.
  set(env
    "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0:intercept_tls_get_addr=0"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
    "TQ_THREADS=" "PELLORA_IMAGE_BUDGET_MB=" "PELLORA_PERFLOG=")
  list(APPEND env ${A_ENV})
  set(props ENVIRONMENT "${env}" TIMEOUT 300)
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
    if("threaded" IN_LIST A_LABELS)
      add_dependencies(threaded_tests ${name})
    endif()
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES ${props})
endfunction()

# pellora_benchmark(name SOURCES ... [DEPS ...])
function(pellora_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} plat_modules benchmark::benchmark Threads::Threads)
  target_compile_definitions(${name} PRIVATE PELLORA_BINARY_DIR="${CMAKE_BINARY_DIR}")
  pellora_module_host(${name})
  target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/ModuleFolderForTests.cpp)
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

# pellora_folder_tests(prefix [DEPS ...] [ENV ...] [LABELS ...] [THREADED <file> ...])
# One test executable per *_test.cpp file of the current folder, named prefix_<file>.
# Shared test helpers of the folder (*_testutil.cpp) are linked into each of them. The
# files named under THREADED (without _test.cpp) also get the label "threaded".
function(pellora_folder_tests prefix)
  cmake_parse_arguments(A "" "" "DEPS;ENV;LABELS;THREADED" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB utils CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_testutil.cpp)
  foreach(t IN LISTS tests)
    get_filename_component(base ${t} NAME_WE)
    string(REGEX REPLACE "_test$" "" base ${base})
    set(labels ${A_LABELS})
    if(base IN_LIST A_THREADED AND NOT "threaded" IN_LIST labels)
      list(APPEND labels threaded)
    endif()
    pellora_test(${prefix}_${base} SOURCES ${t} ${utils} DEPS ${A_DEPS} tests_support ENV ${A_ENV}
                 LABELS ${labels})
  endforeach()
endfunction()

# ---- Modules (see platform/modules/Modules.h) ----
# A module is "pellcore-<family>.so" in lib/pellora of the build tree (and of an installed
# tree), beside the bin/ folder of the executables that open it.
set(PELLORA_MODULE_DIR ${CMAKE_BINARY_DIR}/lib/pellora)
add_custom_target(pellora_modules)

# Engine code keeps default visibility so a host executable can export it and a module's
# calls into the engine reach the host's copy of it. The archiver's folder libraries stay
# hidden: libtq exports only tq_* anyway.
function(pellora_engine_visibility name)
  string(FIND "${CMAKE_CURRENT_SOURCE_DIR}/" "${CMAKE_SOURCE_DIR}/tq/" inTq)
  if(NOT inTq EQUAL 0)
    set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET default C_VISIBILITY_PRESET default
                                             VISIBILITY_INLINES_HIDDEN OFF)
  endif()
endfunction()

# The engine's symbols (namespaces pellcore and plat) as an executable exports them.
set(PELLORA_HOST_EXPORTS ${CMAKE_BINARY_DIR}/module-host.dynlist)
file(WRITE ${PELLORA_HOST_EXPORTS} "{
  _ZN8pellcore*; _ZNK8pellcore*; _ZN4plat*; _ZNK4plat*;
  _ZTVN8pellcore*; _ZTIN8pellcore*; _ZTSN8pellcore*; _ZTVN4plat*; _ZTIN4plat*; _ZTSN4plat*;
  _ZZN8pellcore*; _ZZNK8pellcore*; _ZZN4plat*; _ZZNK4plat*;
  _ZGVZN8pellcore*; _ZGVZNK8pellcore*; _ZGVZN4plat*; _ZGVZNK4plat*; _ZGVN8pellcore*; _ZGVN4plat*;
  _ZTHN8pellcore*; _ZTWN8pellcore*; _ZTHN4plat*; _ZTWN4plat*;
};
")

# pellora_module_host(target): an executable that may open modules exports the engine and
# is built after them.
function(pellora_module_host target)
  target_link_options(${target} PRIVATE -Wl,--dynamic-list=${PELLORA_HOST_EXPORTS})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${PELLORA_HOST_EXPORTS})
  add_dependencies(${target} pellora_modules)
endfunction()

# pellora_module(family SOURCES ... [DEPS ...])
# Builds pellcore-<family>.so: the sources, the library they wrap and the engine code they
# use. The sources define the entry with PELLORA_MODULE_ENTRY; nothing else is exported.
function(pellora_module family)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  set(t pellcore-${family})
  add_library(${t} MODULE ${A_SOURCES})
  target_include_directories(${t} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${t} PRIVATE ${PELLORA_WARNINGS})
  target_link_libraries(${t} PRIVATE plat_modules ${A_DEPS})
  set_target_properties(${t} PROPERTIES PREFIX "" OUTPUT_NAME ${t} LIBRARY_OUTPUT_DIRECTORY ${PELLORA_MODULE_DIR})
  # Every symbol is bound at load time, so a module with a missing piece fails to load
  # (and its decoder answers "no decoder") instead of failing in the middle of a decode.
  target_link_options(${t} PRIVATE -Wl,-z,now)
  add_dependencies(pellora_modules ${t})
endfunction()

# A target the sanitizers would not fit: their flags are taken off it again.
function(pellora_without_sanitizers target)
  foreach(prop COMPILE_OPTIONS LINK_OPTIONS)
    get_target_property(opts ${target} ${prop})
    if(opts)
      list(FILTER opts EXCLUDE REGEX "^-fsanitize")
      set_target_properties(${target} PROPERTIES ${prop} "${opts}")
    endif()
  endforeach()
endfunction()

# pellora_module_helper(name MODULE family SOURCES ... LIBS ... [STATIC_CXX_RUNTIME] [STATIC_FORMAT_LIBS])
# A helper executable beside the module that starts it: a library that can fault, loop or grow
# without end runs there under the kernel's limits. Built without the sanitizers, whose shadow
# memory would not fit the address-space limit it runs under; it links nothing of the engine
# but what its sources name.
function(pellora_module_helper name)
  cmake_parse_arguments(A "STATIC_CXX_RUNTIME;STATIC_FORMAT_LIBS" "MODULE" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${PELLORA_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  pellora_without_sanitizers(${name})
  if(A_STATIC_CXX_RUNTIME AND PELLORA_STATIC_CXX_RUNTIME AND NOT PELLORA_SANITIZE AND NOT PELLORA_TSAN
     AND NOT PELLORA_FUZZ)
    target_link_options(${name} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
  if(A_STATIC_FORMAT_LIBS)
    set_target_properties(${name} PROPERTIES PELLORA_STATIC_FORMAT_LIBS ${PELLORA_STATIC_FORMAT_LIBS})
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PELLORA_MODULE_DIR})
  add_dependencies(pellora_modules ${name})
  add_dependencies(pellcore-${A_MODULE} ${name})
endfunction()
