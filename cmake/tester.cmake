# Shared helpers for the project's targets: our own code builds with these warnings;
# generated and third-party code does not get them.
set(TESTER_WARNINGS
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Wunused -Woverloaded-virtual -Wnull-dereference -Wformat=2
  -Wimplicit-fallthrough)

# Warnings are errors in our own development and CI (scripts/test.sh turns this on), but
# not by default: another compiler version must not stop a user's or a packager's build.
option(TESTER_WERROR "Treat warnings in the project's own code as errors" OFF)
if(TESTER_WERROR)
  list(APPEND TESTER_WARNINGS -Werror)
endif()

# GCC 12 warns falsely about overlapping copies inside std::string once -O3 inlines enough
# of it (GCC bug 105329, "Bogus restrict warning when assigning 1-char string literal to
# std::string", and its kin 105651; fixed in GCC 13): Release builds hit it in plain string
# code.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU"
   AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND TESTER_WARNINGS -Wno-restrict)
endif()

# tester_library(NAME SOURCES... [DEPS ...])
function(tester_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${TESTER_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# The main of every test binary (cmake/gtest_main.cpp): a run that skipped a case and failed
# none exits with 77, which CTest reports as skipped.
add_library(tester_gtest_main STATIC ${CMAKE_CURRENT_LIST_DIR}/gtest_main.cpp)
target_link_libraries(tester_gtest_main PUBLIC GTest::gtest)

# tester_test(NAME SOURCES... [DEPS ...]): one GoogleTest binary, registered with CTest.
function(tester_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${TESTER_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock tester_gtest_main
    Threads::Threads)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 ENVIRONMENT
    "TESTER_SOURCE_DIR=${PROJECT_SOURCE_DIR};TESTER_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# tester_subdirectory(DIR): adds a folder of the tree. A folder without a CMakeLists.txt
# fails the configure: a missing piece must not silently leave its targets and tests out.
# TESTER_SKIP (a list of folders) leaves folders out of a local build on purpose.
set(TESTER_SKIP "" CACHE STRING "Folders to leave out of the build")
macro(tester_subdirectory dir)
  if(NOT "${dir}" IN_LIST TESTER_SKIP)
    if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      message(FATAL_ERROR "tester_subdirectory: ${dir} has no CMakeLists.txt "
        "(add one, or leave the folder out with -DTESTER_SKIP=${dir})")
    endif()
    add_subdirectory(${dir})
  endif()
endmacro()

# tester_proto_library(NAME ROOT FILES...): C++ and gRPC code generated from .proto files
# below ROOT into the build tree. Marked SYSTEM, so our warning flags do not apply to it.
function(tester_proto_library name root)
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/gen)
  file(MAKE_DIRECTORY ${gen})
  set(sources)
  foreach(proto ${ARGN})
    get_filename_component(dir ${proto} DIRECTORY)
    get_filename_component(base ${proto} NAME_WE)
    set(out ${gen}/${dir}/${base})
    add_custom_command(
      OUTPUT ${out}.pb.cc ${out}.pb.h ${out}.grpc.pb.cc ${out}.grpc.pb.h
      COMMAND protobuf::protoc --proto_path=${root} --cpp_out=${gen} --grpc_out=${gen}
        --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin> ${root}/${proto}
      DEPENDS ${root}/${proto} protobuf::protoc gRPC::grpc_cpp_plugin
      COMMENT "Generating code from ${proto}")
    list(APPEND sources ${out}.pb.cc ${out}.grpc.pb.cc)
  endforeach()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} SYSTEM PUBLIC ${gen})
  target_link_libraries(${name} PUBLIC protobuf::libprotobuf gRPC::grpc++)
endfunction()
