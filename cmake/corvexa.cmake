# What every native module of corvexa is built with: the nanobind runtime, the static support
# library (src/support) and corvexa_module(). Included by the package's CMakeLists.txt and by the
# test probes' (tests/probes), which are built from the same support library but never shipped.
# CORVEXA_ROOT is the repository's root.

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Release)
endif()

# AddressSanitizer + UBSan build for CI (.ci/run): every target below, the nanobind runtime
# included. The interpreter is not instrumented, so such a build only loads with libasan preloaded.
# Assertions stay on (-UNDEBUG after the build type's -DNDEBUG); -O1 keeps the build short, and so
# does -g1: the reports' stacks need only functions, files and lines (a third less compile time than
# full debug information).
option(CORVEXA_SANITIZE "Build with -fsanitize=address,undefined" OFF)
if(CORVEXA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -g1 -O1 -UNDEBUG)
  add_link_options(-fsanitize=address,undefined)
endif()

# CI builds corvexa's own code (not nanobind's runtime) with warnings as errors; users never do.
option(CORVEXA_WERROR "Build corvexa's sources with -Wall -Wextra -Werror" OFF)
function(corvexa_warnings target)
  if(CORVEXA_WERROR)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  endif()
endfunction()

find_package(Python 3.10 REQUIRED COMPONENTS Interpreter Development.Module)
execute_process(
  COMMAND "${Python_EXECUTABLE}" -m nanobind --cmake_dir
  OUTPUT_STRIP_TRAILING_WHITESPACE OUTPUT_VARIABLE nanobind_ROOT)
find_package(nanobind CONFIG REQUIRED)

# nanobind's runtime, built once and linked statically into every module.
nanobind_build_library(nanobind-static)

file(GLOB CORVEXA_SUPPORT_SOURCES CONFIGURE_DEPENDS "${CORVEXA_ROOT}/src/support/*.cpp")
add_library(corvexa_support STATIC ${CORVEXA_SUPPORT_SOURCES})
target_include_directories(corvexa_support PUBLIC "${CORVEXA_ROOT}/src/support")
target_link_libraries(corvexa_support PUBLIC nanobind-static)
nanobind_compile_options(corvexa_support)
corvexa_warnings(corvexa_support)
set_target_properties(corvexa_support PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_compile_definitions(corvexa_support PUBLIC NB_DOMAIN=corvexa)
# Embeddings archives are inflated and deflated by zlib on worker threads (cx/zipmember.hpp).
# Without zlib's headers the archive code keeps its zipfile and numpy paths.
find_package(Threads REQUIRED)
target_link_libraries(corvexa_support PUBLIC Threads::Threads)
find_package(ZLIB)
if(ZLIB_FOUND)
  target_link_libraries(corvexa_support PRIVATE ZLIB::ZLIB)
  target_compile_definitions(corvexa_support PUBLIC CORVEXA_HAVE_ZLIB)
else()
  message(STATUS "zlib not found: embeddings archives are read and written through zipfile and numpy")
endif()

# corvexa_module(corvexa.a.b) builds src/corvexa/a/b.cpp as the extension module corvexa.a.b;
# corvexa_module(pkg.name SOURCE file.cpp) builds another source (relative to the calling folder).
function(corvexa_module dotted)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "SOURCE" "")
  string(REPLACE "." "/" relpath "${dotted}")
  string(REPLACE "." "_" target "${dotted}")
  get_filename_component(leaf "${relpath}" NAME)
  get_filename_component(destdir "${relpath}" DIRECTORY)
  if(arg_SOURCE)
    set(source "${CMAKE_CURRENT_SOURCE_DIR}/${arg_SOURCE}")
  else()
    set(source "${CORVEXA_ROOT}/src/${relpath}.cpp")
  endif()
  nanobind_add_module(${target} NB_STATIC NOMINSIZE NB_DOMAIN corvexa "${source}")
  target_link_libraries(${target} PRIVATE corvexa_support)
  corvexa_warnings(${target})
  target_compile_definitions(${target} PRIVATE CX_MODULE="${dotted}")
  # One output folder per package: modules of different packages may share a leaf name.
  set_target_properties(${target} PROPERTIES OUTPUT_NAME "${leaf}"
    LIBRARY_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/${destdir}")
  install(TARGETS ${target} LIBRARY DESTINATION "${destdir}")
endfunction()
