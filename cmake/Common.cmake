# Settings shared by every crate; safe to include more than once.
include_guard(GLOBAL)

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "" FORCE)
endif()

set(TESSARY_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. CACHE INTERNAL "")

option(TESSARY_TESTS "Build the test suites" ON)
option(TESSARY_FUZZ "Build libFuzzer targets (clang only)" OFF)
option(TESSARY_BENCH "Build benchmarks" OFF)
set(TESSARY_SANITIZE "" CACHE STRING "Sanitizers: empty, address (with undefined) or thread")

find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)

add_compile_options(-Wall -Wextra -Wno-unused-parameter)

if(TESSARY_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(TESSARY_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT TESSARY_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TESSARY_SANITIZE must be empty, address or thread")
endif()

if(TESSARY_TESTS)
  enable_testing()
  include(${CMAKE_CURRENT_LIST_DIR}/Testing.cmake)
endif()

# A libFuzzer target: tessary_add_fuzzer(name SOURCES ... LIBS ... CORPUS dir)
# Only this target's own SOURCES get coverage feedback and (unless the build
# already chose sanitizers) AddressSanitizer and UndefinedBehaviorSanitizer,
# so list the code under test there rather than linking its library.
function(tessary_add_fuzzer name)
  if(NOT TESSARY_FUZZ)
    return()
  endif()
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TESSARY_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++)")
  endif()
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  set(flags -fsanitize=fuzzer)
  if(TESSARY_SANITIZE STREQUAL "")
    list(APPEND flags -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  endif()
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE ${flags})
  target_link_options(${name} PRIVATE ${flags})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  # The test command runs every fuzzer listed here over its seeds.
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzzers/${name}.txt
       CONTENT "$<TARGET_FILE:${name}>\n${F_CORPUS}\n")
endfunction()
