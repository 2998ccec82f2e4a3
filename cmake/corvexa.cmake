# What every native module of corvexa is built with: the nanobind runtime, the static support
# library (src/support) and corvexa_module(). Included by the package's CMakeLists.txt and by the
# test probes' (tests/probes), which are built from the same support library but never shipped.
# CORVEXA_ROOT is the repository's root.
get_filename_component(CORVEXA_ROOT "${CORVEXA_ROOT}" ABSOLUTE)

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
file(GLOB_RECURSE CORVEXA_SUPPORT_FILES "${CORVEXA_ROOT}/src/support/*")
find_package(ZLIB)

# The test probes (tests/probes) link the package build's compiled support library and nanobind
# runtime instead of compiling both again, when the package was built from the same support
# sources with the same compiler, flags, Python and nanobind: the key below names all of these,
# and the package's build leaves its two libraries under build/runtime/<key>/. Any difference
# (another Python, the sanitizer, an edited support file, no package build yet) gives another key,
# and the probes compile their own. A change to a support file reconfigures, so the key follows it.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CORVEXA_SUPPORT_FILES})
string(TOUPPER "${CMAKE_BUILD_TYPE}" _cx_config)
get_directory_property(_cx_options COMPILE_OPTIONS)
get_directory_property(_cx_definitions COMPILE_DEFINITIONS)
set(_cx_key "${CMAKE_CXX_COMPILER}|${CMAKE_CXX_COMPILER_ID}|${CMAKE_CXX_COMPILER_VERSION}|${CMAKE_BUILD_TYPE}"
  "${CMAKE_CXX_FLAGS}|${CMAKE_CXX_FLAGS_${_cx_config}}|${_cx_options}|${_cx_definitions}"
  "${CMAKE_INTERPROCEDURAL_OPTIMIZATION}|${CORVEXA_WERROR}|${ZLIB_FOUND}|${ZLIB_INCLUDE_DIRS}"
  "${Python_EXECUTABLE}|${Python_VERSION}|${Python_SOABI}|${Python_INCLUDE_DIRS}|${nanobind_VERSION}")
foreach(file IN LISTS CORVEXA_SUPPORT_FILES ITEMS "${CORVEXA_ROOT}/cmake/corvexa.cmake"
        "${CORVEXA_ROOT}/cmake/compiler.cmake")
  file(SHA256 "${file}" _cx_hash)
  file(RELATIVE_PATH _cx_name "${CORVEXA_ROOT}" "${file}")
  list(APPEND _cx_key "${_cx_name}=${_cx_hash}")
endforeach()
string(SHA256 _cx_key "${_cx_key}")
string(SUBSTRING "${_cx_key}" 0 24 _cx_key)
set(CORVEXA_RUNTIME_DIR "${CORVEXA_ROOT}/build/runtime/${_cx_key}")
set(_cx_reuse OFF)
if(CORVEXA_REUSE_RUNTIME AND EXISTS "${CORVEXA_RUNTIME_DIR}/libcorvexa_support.a"
   AND EXISTS "${CORVEXA_RUNTIME_DIR}/libnanobind-static.a")
  set(_cx_reuse ON)
  message(STATUS "Linking the package build's support library and nanobind runtime (${CORVEXA_RUNTIME_DIR})")
  # Both targets keep every property they pass on to the modules; only their objects come
  # from the package's build (an empty source keeps each a library of its own).
  set(_cx_empty "${CMAKE_CURRENT_BINARY_DIR}/corvexa_empty.cpp")
  if(NOT EXISTS "${_cx_empty}")
    file(WRITE "${_cx_empty}" "// stands in for objects linked from the package's build\n")
  endif()
  set_property(TARGET nanobind-static PROPERTY SOURCES "${_cx_empty}")
  target_link_libraries(nanobind-static INTERFACE "${CORVEXA_RUNTIME_DIR}/libnanobind-static.a")
  set(CORVEXA_SUPPORT_SOURCES "${_cx_empty}")
elseif(CORVEXA_REUSE_RUNTIME)
  message(STATUS "No package build with the same support sources, compiler, flags, Python and nanobind: "
                 "compiling the support library and nanobind runtime")
endif()

add_library(corvexa_support STATIC ${CORVEXA_SUPPORT_SOURCES})
if(_cx_reuse)
  target_link_libraries(corvexa_support PUBLIC "${CORVEXA_RUNTIME_DIR}/libcorvexa_support.a")
elseif(CORVEXA_SHARE_RUNTIME)
  # Written under a temporary name and renamed, so a probes build never reads a half-written file.
  foreach(target IN ITEMS corvexa_support nanobind-static)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${CORVEXA_RUNTIME_DIR}"
      COMMAND "${CMAKE_COMMAND}" -E copy "$<TARGET_FILE:${target}>" "${CORVEXA_RUNTIME_DIR}/.lib${target}.a.part"
      COMMAND "${CMAKE_COMMAND}" -E rename "${CORVEXA_RUNTIME_DIR}/.lib${target}.a.part"
              "${CORVEXA_RUNTIME_DIR}/lib${target}.a"
      VERBATIM)
  endforeach()
endif()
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
