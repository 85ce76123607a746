# pellora_fuzzer(name SOURCES ... DEPS ... [DICT file] [DEFINES ...])
# One libFuzzer executable fuzz_<name>. Its seeds are fuzz/corpus/<name>/ and its
# dictionary (optional) fuzz/dict/<file>. Every target is listed in fuzz-targets.txt of the
# build tree, which fuzz/run.sh reads, and gets a smoke run under ctest.
set(PELLORA_FUZZ_LIST ${CMAKE_BINARY_DIR}/fuzz-targets.txt)
file(WRITE ${PELLORA_FUZZ_LIST} "")
# Builds only the targets and the libraries they read with (make fuzz builds this).
add_custom_target(fuzz_all)
set(PELLORA_FUZZ_SMOKE_SECONDS 3 CACHE STRING "seconds of mutation per target in the smoke run")

function(pellora_fuzzer name)
  cmake_parse_arguments(A "" "DICT" "SOURCES;DEPS;DEFINES" ${ARGN})
  set(exe fuzz_${name})
  add_executable(${exe} ${A_SOURCES})
  target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${exe} PRIVATE ${PELLORA_WARNINGS})
  target_compile_definitions(${exe} PRIVATE ${A_DEFINES})
  target_link_libraries(${exe} PRIVATE ${A_DEPS} plat_modules Threads::Threads)
  target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
  # In bin/ of the tree, beside lib/pellora/, so the decoder modules load as in the executables.
  set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  pellora_module_host(${exe})
  add_dependencies(fuzz_all ${exe})
  set(corpus ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "fuzz target ${name} has no seed folder fuzz/corpus/${name}")
  endif()
  set(dict "-")
  if(A_DICT)
    set(dict ${CMAKE_SOURCE_DIR}/fuzz/dict/${A_DICT})
    if(NOT EXISTS ${dict})
      message(FATAL_ERROR "fuzz target ${name}: no dictionary fuzz/dict/${A_DICT}")
    endif()
  endif()
  file(APPEND ${PELLORA_FUZZ_LIST} "${name} ${dict}\n")
  add_test(NAME fuzz_smoke_${name}
           COMMAND bash ${CMAKE_SOURCE_DIR}/fuzz/run.sh --smoke ${CMAKE_BINARY_DIR} ${name})
  set_tests_properties(fuzz_smoke_${name} PROPERTIES
    ENVIRONMENT "FUZZ_SECONDS=${PELLORA_FUZZ_SMOKE_SECONDS}" TIMEOUT 300)
endfunction()
