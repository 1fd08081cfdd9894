# Test registration: one executable per GoogleTest file, one ctest entry per pytest file.

include(GoogleTest)

set(VELL_TEST_ENV "ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1"
                  "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")

# vell_add_gtests(<dir> LIBS ...): every test_*.cpp in <dir> becomes its own test binary.
function(vell_add_gtests dir)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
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
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST
                         PROPERTIES ENVIRONMENT "${VELL_TEST_ENV}" TIMEOUT 300)
  endforeach()
endfunction()

# vell_add_pytests(<dir>): every test_*.py in <dir> runs under Debian's python3 with our modules.
function(vell_add_pytests dir)
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/test_*.py)
  set(env "PYTHONPATH=${VELL_PYTHON_DIR}" "PYTHONDONTWRITEBYTECODE=1" "VELL_BINARY_DIR=${CMAKE_BINARY_DIR}")
  if(VELL_SANITIZE)
    # The interpreter keeps memory at exit by design, so leak detection is off here.
    list(APPEND env "LD_PRELOAD=${VELL_LIBASAN}:${VELL_LIBUBSAN}"
                    "ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=0"
                    "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")
  endif()
  foreach(src IN LISTS tests)
    get_filename_component(stem ${src} NAME_WE)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${dir})
    string(REPLACE "/" "_" prefix "${rel}")
    add_test(NAME py_${prefix}_${stem}
             COMMAND ${Python3_EXECUTABLE} -m pytest -q -p no:cacheprovider ${src}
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
