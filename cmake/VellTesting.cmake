# Test registration: one executable per GoogleTest file, one ctest entry per pytest file.

include(GoogleTest)

# Sanitizer settings for every test. Under ASan, Python's objects come from malloc rather than
# its small-object pools, so reads past a Python object are seen.
set(VELL_TEST_ENV "ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1"
                  "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1"
                  "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan.supp")
if(VELL_SANITIZE)
  list(APPEND VELL_TEST_ENV "PYTHONMALLOC=malloc")
endif()
# Native suites that run the interpreter and switch greenlets: LeakSanitizer's own tracer now
# and then crashes at their exit ("Tracer caught signal 11"), so leaks are not checked there,
# as in the Python-facing tests; every other check stays.
string(REPLACE "detect_leaks=1" "detect_leaks=0" VELL_EMBEDDED_PYTHON_TEST_ENV "${VELL_TEST_ENV}")

# vell_add_gtests(<dir> [PREFIX p] LIBS ...): every test_*.cpp in <dir> becomes its own test
# binary; PREFIX goes in front of every test name ctest shows.
function(vell_add_gtests dir)
  cmake_parse_arguments(ARG "" "PREFIX" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/test_*.cpp)
  foreach(src IN LISTS tests)
    get_filename_component(stem ${src} NAME_WE)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${dir})
    string(REPLACE "/" "_" prefix "${rel}")
    set(exe ${prefix}_${stem})
    add_executable(${exe} ${src})
    target_link_libraries(${exe} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main ${ARG_LIBS})
    target_compile_definitions(${exe} PRIVATE VELL_TEST_DIR="${dir}"
                               VELL_BINARY_DIR="${CMAKE_BINARY_DIR}"
                               VELL_PYTHON_EXE="${Python3_EXECUTABLE}")
    vell_target_defaults(${exe})
    # The environment comes through env(1) as the tests' launcher: gtest_discover_tests
    # passes only the first item of a list-valued ENVIRONMENT property on to the tests.
    set_target_properties(${exe} PROPERTIES CROSSCOMPILING_EMULATOR "/usr/bin/env;${VELL_TEST_ENV}")
    if(NOT VELL_FUZZ)  # that build runs only the fuzz targets
      gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${ARG_PREFIX}"
                           PROPERTIES TIMEOUT 300)
    endif()
  endforeach()
endfunction()

# vell_add_pytests(<dir>): every test_*.py in <dir> runs under Debian's python3 with our modules.
function(vell_add_pytests dir)
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/test_*.py)
  set(env "PYTHONPATH=${VELL_PYTHON_DIR}" "PYTHONDONTWRITEBYTECODE=1" "VELL_BINARY_DIR=${CMAKE_BINARY_DIR}")
  if(VELL_TSAN OR VELL_FUZZ)
    return()  # the interpreter is not built for ThreadSanitizer; a libFuzzer build only fuzzes
  endif()
  set(capture "")
  if(VELL_SANITIZE)
    # A sanitizer writes its report to the process's stderr and ends it: pytest captures only
    # Python's own streams, or the report would be lost with the captured output.
    set(capture --capture=sys)
    # The interpreter keeps memory at exit by design, so leak detection is off here.
    list(APPEND env "LD_PRELOAD=${VELL_LIBASAN}:${VELL_LIBUBSAN}"
                    "ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=0"
                    "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1" "PYTHONMALLOC=malloc")
  endif()
  foreach(src IN LISTS tests)
    get_filename_component(stem ${src} NAME_WE)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${dir})
    string(REPLACE "/" "_" prefix "${rel}")
    add_test(NAME py_${prefix}_${stem}
             COMMAND ${Python3_EXECUTABLE} -m pytest -q -p no:cacheprovider ${capture} ${src}
             WORKING_DIRECTORY ${dir})
    set_tests_properties(py_${prefix}_${stem} PROPERTIES ENVIRONMENT "${env}" TIMEOUT 600)
  endforeach()
endfunction()

# vell_add_fixture_pytests(<dir> <sources>...): the folder's fixture functions (<sources>, each
# exporting a method table that vell_testfixtures takes) join the fixture module, with the
# headers of src/vell in reach, and every test_*.py in <dir> runs against it.
function(vell_add_fixture_pytests dir)
  if(TARGET vell_testfixtures)
    target_sources(vell_testfixtures PRIVATE ${ARGN})
    target_include_directories(vell_testfixtures PRIVATE ${PROJECT_SOURCE_DIR}/src/vell)
    vell_add_pytests(${dir})
  endif()
endfunction()
