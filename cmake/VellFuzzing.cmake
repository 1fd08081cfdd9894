# Fuzz targets: programs with our plain driver (fuzz/FuzzDriver.cpp), built in the ASan + UBSan
# build and run by scripts/run-fuzz.sh. Debian 12's clang (14) cannot build this tree with
# GCC 12's standard library (no std::source_location), and libFuzzer's coverage needs clang's
# instrumentation, so the driver is our own; it takes libFuzzer's options, and a target is a
# plain LLVMFuzzerTestOneInput, so a libFuzzer build can take its place unchanged.
# CI runs each for a bounded number of executions or seconds, whichever comes first; the
# bound is the driver's own, so a slow machine means fewer runs, not a failure.

set(VELL_FUZZ_SECONDS 50 CACHE STRING "Time limit of each fuzz target's CI run, in seconds")
set(VELL_FUZZ_RUNS 100000 CACHE STRING "Execution limit of each fuzz target's CI run")

# vell_add_fuzz_target(<name> [PYTHON] [DEPENDS targets...] [LIBS libraries...]): fuzz_<name>.cpp
# becomes the program fuzz_<name> over the seed corpus corpus/<name>/. PYTHON: the target
# embeds the interpreter and drives fuzz_<name>.py (FuzzPython.h).
function(vell_add_fuzz_target name)
  cmake_parse_arguments(ARG "PYTHON" "" "DEPENDS;LIBS" ${ARGN})
  set(exe fuzz_${name})
  set(sources ${CMAKE_CURRENT_SOURCE_DIR}/${exe}.cpp)
  if(ARG_PYTHON)
    list(APPEND sources ${CMAKE_CURRENT_SOURCE_DIR}/FuzzPython.cpp)
    list(APPEND ARG_LIBS Python3::Python)
  endif()
  add_executable(${exe} ${sources} ${CMAKE_CURRENT_SOURCE_DIR}/FuzzDriver.cpp)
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
  # Python's objects from malloc, so ASan sees past their ends; the interpreter keeps memory
  # at exit by design, so leaks are not counted.
  set_tests_properties(${exe} PROPERTIES TIMEOUT 900 ENVIRONMENT
      "ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=0;UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1;PYTHONMALLOC=malloc")
endfunction()
