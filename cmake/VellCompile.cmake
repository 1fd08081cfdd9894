# Compile flags for our own targets: warnings are errors, sanitizers when asked.

set(VELL_WARNINGS -Wall -Wextra -Wformat=2 -Werror)

if(VELL_SANITIZE AND VELL_TSAN)
  message(FATAL_ERROR "VELL_SANITIZE and VELL_TSAN need separate builds")
endif()
if(VELL_SANITIZE)
  # float-cast-overflow is not in GCC's default undefined set: out-of-range double to float or
  # integer conversions are undefined and must be seen.
  set(VELL_SANITIZE_FLAGS -fsanitize=address,undefined,float-cast-overflow
                          -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${VELL_SANITIZE_FLAGS})
  add_link_options(-fsanitize=address,undefined,float-cast-overflow)
  # The preloaded runtime for Python-facing tests under the sanitizers.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                  OUTPUT_VARIABLE VELL_LIBASAN OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libubsan.so
                  OUTPUT_VARIABLE VELL_LIBUBSAN OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
if(VELL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT VELL_SANITIZE)
    message(FATAL_ERROR "VELL_FUZZ needs clang and VELL_SANITIZE")
  endif()
  # Coverage on every object, so the libraries and the Python modules a target imports guide
  # the fuzzer too; only the fuzz programs link libFuzzer itself.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
if(VELL_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# vell_target_defaults(<target>): the flags every target of ours takes.
function(vell_target_defaults target)
  target_compile_options(${target} PRIVATE ${VELL_WARNINGS})
endfunction()

# vell_static_library(<name> <dir> [FLAT] [LIBS ...]): every .cpp under <dir> (only <dir>
# itself with FLAT). What other targets may include is <dir>/include, published PUBLIC; the
# implementation folders (<dir> and below) stay PRIVATE. A library without an include/ keeps
# its headers at the top of <dir> (the platform layer: every header there is its interface).
# <name>_internals is <dir> for the library's own white-box tests, and only for them. The
# published headers are installed into the exported package (include/vell/<name>/).
function(vell_static_library name dir)
  cmake_parse_arguments(ARG "FLAT" "" "LIBS" ${ARGN})
  if(ARG_FLAT)
    file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  else()
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  endif()
  if(IS_DIRECTORY ${dir}/include)
    set(public ${dir}/include)
  else()
    set(public ${dir})
  endif()
  set(includes $<BUILD_INTERFACE:${public}> $<INSTALL_INTERFACE:include/vell/${name}>)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${includes} PRIVATE ${dir})
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
    vell_target_defaults(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${includes})
    target_link_libraries(${name} INTERFACE ${ARG_LIBS})
  endif()
  add_library(${name}_internals INTERFACE)
  target_include_directories(${name}_internals INTERFACE ${dir})
  if(ARG_FLAT)
    vell_install(${name} ${public} FLAT)
  else()
    vell_install(${name} ${public})
  endif()
endfunction()

# vell_install(<target> <dir> [FLAT]): the target into the exported package vell
# (vell::<target>), the headers under <dir> (only <dir> itself with FLAT) into
# include/vell/<target>/.
function(vell_install target dir)
  cmake_parse_arguments(ARG "FLAT" "" "" ${ARGN})
  install(TARGETS ${target} EXPORT vellTargets
          ARCHIVE DESTINATION lib LIBRARY DESTINATION lib/vell/python)
  if(ARG_FLAT)
    file(GLOB headers ${dir}/*.h)
    install(FILES ${headers} DESTINATION include/vell/${target})
  else()
    install(DIRECTORY ${dir}/ DESTINATION include/vell/${target} FILES_MATCHING PATTERN "*.h")
  endif()
endfunction()

# vell_add_subdirectories(<dir>): every direct subfolder of <dir> with a CMakeLists.txt.
function(vell_add_subdirectories dir)
  file(GLOB children LIST_DIRECTORIES true ${dir}/*)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
