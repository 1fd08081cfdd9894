# Fuzz targets: each is a plain LLVMFuzzerTestOneInput, linked with libFuzzer in the fuzz build
# (VELL_FUZZ: clang, ASan + UBSan, build-fuzz/), where every object carries coverage for it
# (VellCompile.cmake). scripts/run-fuzz.sh runs them: CI each from its corpus for
# VELL_FUZZ_SECONDS (or VELL_FUZZ_RUNS executions, 0: no limit, whichever comes first; a slow
# machine means fewer runs, not a failure), `make fuzz` longer, merging what they find into the
# corpus.

set(VELL_FUZZ_SECONDS 20 CACHE STRING "Time limit of each fuzz target's CI run, in seconds")
set(VELL_FUZZ_RUNS 0 CACHE STRING "Execution limit of each fuzz target's CI run (0: none)")

# vell_add_fuzz_target(<name> [PYTHON] [DEPENDS targets...] [LIBS libraries...]): fuzz_<name>.cpp
# becomes the program fuzz_<name> over the seed corpus corpus/<name>/, and its CI run the test
# of the same name. PYTHON: the target embeds the interpreter and drives fuzz_<name>.py
# (FuzzPython.h). run-fuzz.sh sets the sanitizers' options.
function(vell_add_fuzz_target name)
  cmake_parse_arguments(ARG "PYTHON" "" "DEPENDS;LIBS" ${ARGN})
  set(exe fuzz_${name})
  set(sources ${CMAKE_CURRENT_SOURCE_DIR}/${exe}.cpp)
  if(ARG_PYTHON)
    list(APPEND sources ${CMAKE_CURRENT_SOURCE_DIR}/FuzzPython.cpp)
    list(APPEND ARG_LIBS Python3::Python)
  endif()
  add_executable(${exe} ${sources})
  target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${exe} PRIVATE ${ARG_LIBS})
  target_compile_definitions(${exe} PRIVATE VELL_PYTHON_DIR="${VELL_PYTHON_DIR}"
                             VELL_FUZZ_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  vell_target_defaults(${exe})
  if(ARG_DEPENDS)
    add_dependencies(${exe} ${ARG_DEPENDS})
  endif()
  add_test(NAME ${exe}
           COMMAND ${PROJECT_SOURCE_DIR}/scripts/run-fuzz.sh ${VELL_FUZZ_SECONDS} ${VELL_FUZZ_RUNS}
                   $<TARGET_FILE:${exe}>)
  set_tests_properties(${exe} PROPERTIES TIMEOUT 900 LABELS fuzz)
endfunction()
