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
# (FuzzPython.h); the interpreter keeps memory at exit by design, so leaks are not counted there.
function(vell_add_fuzz_target name)
  cmake_parse_arguments(ARG "PYTHON" "" "DEPENDS;LIBS" ${ARGN})
  set(exe fuzz_${name})
  set(sources ${CMAKE_CURRENT_SOURCE_DIR}/${exe}.cpp)
  set(leaks 1)
  if(ARG_PYTHON)
    list(APPEND sources ${CMAKE_CURRENT_SOURCE_DIR}/FuzzPython.cpp)
    list(APPEND ARG_LIBS Python3::Python)
    set(leaks 0)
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
  vell_fuzz_test_properties(${exe} ${leaks})
endfunction()

# vell_fuzz_test_properties(<test> <0|1: leaks counted>): the sanitizers' settings of a fuzz
# run, as the tests' (Python's objects from malloc, so ASan sees past their ends); label "fuzz".
function(vell_fuzz_test_properties test leaks)
  set_tests_properties(${test} PROPERTIES TIMEOUT 900 LABELS fuzz ENVIRONMENT
      "ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=${leaks};UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1;PYTHONMALLOC=malloc")
endfunction()
