# Fuzz targets: libFuzzer programs where the compiler is clang (-fsanitize=fuzzer), else
# programs with our plain driver (fuzz/FuzzDriver.cpp), run alike by scripts/run-fuzz.sh.
# They are built in the ASan + UBSan build. CI runs each for a bounded number of executions or seconds, whichever
# comes first; the bound is the fuzzer's own, so a slow machine means fewer runs, not a failure.

set(VELL_FUZZ_SECONDS 50 CACHE STRING "Time limit of each fuzz target's CI run, in seconds")
set(VELL_FUZZ_RUNS 100000 CACHE STRING "Execution limit of each fuzz target's CI run")

set(VELL_LIBFUZZER OFF)
if(VELL_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(VELL_LIBFUZZER ON)
  # Coverage for every target of ours, so the fuzzer sees what the library does.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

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
  if(VELL_LIBFUZZER)
    add_executable(${exe} ${sources})
    target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${exe} ${sources} ${CMAKE_CURRENT_SOURCE_DIR}/FuzzDriver.cpp)
  endif()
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
      "ASAN_OPTIONS=halt_on_error=1:detect_leaks=0;UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1;PYTHONMALLOC=malloc")
endfunction()
