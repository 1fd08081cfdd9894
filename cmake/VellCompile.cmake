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
if(VELL_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# vell_target_defaults(<target>): the flags every target of ours takes.
function(vell_target_defaults target)
  target_compile_options(${target} PRIVATE ${VELL_WARNINGS})
endfunction()

# vell_static_library(<name> <dir> [FLAT] [LIBS ...]): every .cpp under <dir> (only <dir>
# itself with FLAT), public headers in <dir>/include and <dir>. Installed with its headers
# (include/vell/<name>/, laid out as in the source tree) into the exported package.
function(vell_static_library name dir)
  cmake_parse_arguments(ARG "FLAT" "" "LIBS" ${ARGN})
  if(ARG_FLAT)
    file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  else()
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  endif()
  set(includes $<BUILD_INTERFACE:${dir}/include> $<BUILD_INTERFACE:${dir}>
               $<INSTALL_INTERFACE:include/vell/${name}>)
  if(EXISTS ${dir}/include)
    list(APPEND includes $<INSTALL_INTERFACE:include/vell/${name}/include>)
  endif()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${includes})
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
    vell_target_defaults(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${includes})
    target_link_libraries(${name} INTERFACE ${ARG_LIBS})
  endif()
  vell_install(${name} ${dir})
endfunction()

# vell_install(<target> <dir>): the target into the exported package vell (vell::<target>),
# the headers under <dir> into include/vell/<target>/.
function(vell_install target dir)
  install(TARGETS ${target} EXPORT vellTargets
          ARCHIVE DESTINATION lib LIBRARY DESTINATION lib/vell/python)
  install(DIRECTORY ${dir}/ DESTINATION include/vell/${target} FILES_MATCHING PATTERN "*.h")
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
