# With clang the code of a precompiled header (its inline functions and the templates it
# instantiates) is compiled once, from the precompiled header itself, into the library
# <pch>_code, instead of again in every source that includes the header; every user of
# the header links that library (see kb_use_pch). Its symbols are all weak, so the
# libraries' and the tests' header code may both be linked into one executable.
#   kb_pch_code(<pch target> LIBS <its libraries>... [OPTIONS <its compile options>...])
function(kb_pch_code pch)
  cmake_parse_arguments(KB "" "" "LIBS;OPTIONS" ${ARGN})
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  target_compile_options(${pch} PRIVATE -fpch-codegen)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${pch}.dir/cmake_pch.hxx.pch)
  # The precompiled header is the source as it is: no "-x c++" in front of it.
  cmake_policy(PUSH)
  cmake_policy(SET CMP0119 OLD)
  add_library(${pch}_code STATIC ${file})
  cmake_policy(POP)
  set_source_files_properties(${file} PROPERTIES LANGUAGE CXX GENERATED ON SKIP_PRECOMPILE_HEADERS ON
                              OBJECT_DEPENDS ${file})
  # The header's definitions and flags, which clang checks against those it was made
  # with; the code calls into the same libraries. Nothing is preprocessed, so the
  # compiler writes no dependency file and would say so.
  target_link_libraries(${pch}_code PUBLIC ${KB_LIBS})
  target_compile_options(${pch}_code PRIVATE ${KB_OPTIONS} -Wno-unused-command-line-argument)
endfunction()

# Precompiled headers: the heavy outside headers most sources use, compiled once for the
# libraries and once for the tests, and reused by every target of the same flags (a
# header precompiled for one set of flags is refused under another).
set(KB_PCH_HEADERS
    <algorithm> <chrono> <filesystem> <functional> <map> <memory> <mutex> <optional> <string>
    <string_view> <thread> <vector>
    <boost/asio.hpp> <boost/asio/experimental/awaitable_operators.hpp>
    <boost/asio/experimental/concurrent_channel.hpp> <fmt/format.h> <nlohmann/json.hpp>)
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/kb_pch.cpp CONTENT "// Only the precompiled headers are built here.\n")
add_library(kb_pch OBJECT ${PROJECT_BINARY_DIR}/kb_pch.cpp)
target_link_libraries(kb_pch PRIVATE Boost::headers fmt::fmt nlohmann_json::nlohmann_json)
target_precompile_headers(kb_pch PRIVATE ${KB_PCH_HEADERS})
if(KB_FUZZ)  # coverage for the fuzz targets, in the libraries and the fuzz targets alike
  target_compile_options(kb_pch PRIVATE ${KB_FUZZ_COVERAGE})
endif()
kb_pch_code(kb_pch LIBS Boost::headers fmt::fmt nlohmann_json::nlohmann_json OPTIONS ${KB_FUZZ_COVERAGE})
if(KB_TESTS)
  add_library(kb_test_pch OBJECT ${PROJECT_BINARY_DIR}/kb_pch.cpp)
  target_link_libraries(kb_test_pch PRIVATE Boost::headers fmt::fmt nlohmann_json::nlohmann_json
                        GTest::gtest GTest::gmock)
  target_precompile_headers(kb_test_pch PRIVATE ${KB_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
  kb_pch_code(kb_test_pch LIBS Boost::headers fmt::fmt nlohmann_json::nlohmann_json GTest::gtest GTest::gmock)
endif()

# kb_use_pch(LIB|TEST <target>...): the targets use the libraries' or the tests'
# precompiled headers, with the flags these were made with, and link their code.
function(kb_use_pch kind)
  foreach(target ${ARGN})
    if(kind STREQUAL "LIB")
      set(pch kb_pch)
      if(KB_FUZZ)
        target_compile_options(${target} PRIVATE ${KB_FUZZ_COVERAGE})
      endif()
    else()
      set(pch kb_test_pch)
    endif()
    set_target_properties(${target} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM ${pch})
    if(TARGET ${pch}_code)
      target_link_libraries(${target} PRIVATE ${pch}_code)
    endif()
  endforeach()
endfunction()

# kb_library(<target> [DEPS ...]): one static library from every .cpp in the current
# folder and its sub-folders, except tests (*_test.cpp), fuzz targets (*_fuzz.cpp) and
# the test helpers of testing/ folders (see kb_testing_library).
function(kb_library target)
  cmake_parse_arguments(KB "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "(_test|_fuzz)\\.cpp$")
  list(FILTER srcs EXCLUDE REGEX "/testing/")
  if(KB_SKIP)  # a developer's regex of sources to leave out of a local build
    list(FILTER srcs EXCLUDE REGEX "${KB_SKIP}")
  endif()
  add_library(${target} STATIC ${srcs})
  kb_use_pch(LIB ${target})
  if(KB_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${KB_DEPS})
endfunction()

# kb_testing_library(<target> [DEPS ...]): the test helpers of the current folder's
# testing/ sub-folder, linked by tests and benchmarks only, never by the product.
function(kb_testing_library target)
  cmake_parse_arguments(KB "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/testing/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  if(srcs)
    add_library(${target} STATIC ${srcs})
    if(KB_TESTS)
      kb_use_pch(TEST ${target})
    else()  # benchmarks alone
      kb_use_pch(LIB ${target})
    endif()
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${KB_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${KB_DEPS})
  endif()
endfunction()

# kb_register_gtests(<target> [CASE_SUITES <suite>...] [PROPERTIES ...]): registers the
# GoogleTest executable with CTest when CTest runs (see gtest_register.cmake): one test
# per batch of a few suites, one per case for the suites named. A sanitized test process
# takes a good part of a second to start and to check for leaks at its exit, more than
# most unit cases take; the suites named are those that take seconds (their cases wait on peers,
# timers or processes), which case by case run side by side, each under its own timeout.
function(kb_register_gtests target)
  cmake_parse_arguments(KB "" "" "CASE_SUITES;PROPERTIES" ${ARGN})
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${target})
  set(tests_file ${base}_tests.cmake)
  file(GENERATE OUTPUT ${base}_include.cmake CONTENT
"if(EXISTS [==[$<TARGET_FILE:${target}>]==])
  if(NOT EXISTS [==[${tests_file}]==] OR
     NOT [==[${tests_file}]==] IS_NEWER_THAN [==[$<TARGET_FILE:${target}>]==] OR
     NOT [==[${tests_file}]==] IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\")
    set(EXECUTABLE [==[$<TARGET_FILE:${target}>]==])
    set(WORKING_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
    set(CTEST_FILE [==[${tests_file}]==])
    set(DISCOVERY_TIMEOUT 60)
    set(PROPERTIES [==[${KB_PROPERTIES}]==])
    set(CASE_SUITES [==[${KB_CASE_SUITES}]==])
    include([==[${PROJECT_SOURCE_DIR}/cmake/gtest_register.cmake]==])
  endif()
  include([==[${tests_file}]==])
else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${base}_include.cmake)
endfunction()

# kb_tests(<target> [DEPS ...] [CASE_SUITES <suite>...]): one GoogleTest executable from
# every *_test.cpp in the current folder and its sub-folders, registered with CTest in
# batches of suites, case by case for the suites named (see kb_register_gtests).
function(kb_tests target)
  cmake_parse_arguments(KB "" "" "DEPS;CASE_SUITES" ${ARGN})
  if(NOT KB_TESTS)
    return()
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(KB_SKIP)
    list(FILTER srcs EXCLUDE REGEX "${KB_SKIP}")
  endif()
  if(NOT srcs)
    return()
  endif()
  add_executable(${target} ${srcs})
  target_link_libraries(${target} PRIVATE ${KB_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  kb_use_pch(TEST ${target})
  if(KB_UNITY)
    # Batches share the instantiations of the test framework, Asio and JSON templates,
    # most of a test source's compile time: a batch of eight compiles in the time of two
    # single sources. File-local names must therefore differ across the sources.
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
  target_compile_definitions(${target} PRIVATE KB_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                             KB_SHARED_DIR="${PROJECT_SOURCE_DIR}/../shared")
  kb_register_gtests(${target} CASE_SUITES ${KB_CASE_SUITES} PROPERTIES TIMEOUT 300)
endfunction()

# kb_fuzz_targets(<folder>...): the libFuzzer targets, every *_fuzz.cpp below the folders,
# linked with the program's libraries into one executable, kb_fuzzers, so the stack is linked
# once rather than once per target. Each target's entry point is renamed kb_fuzz_<target>;
# the executable is also hard-linked as <target> beside itself and runs the target its
# own name says (see cmake/fuzz_main.cpp.in). The inputs kept for a target in
# tests/fuzz/<target>/ (seeds/: real inputs the fuzzing starts from; regressions/: inputs
# that once failed) replay as the test <target>.replay.
function(kb_fuzz_targets)
  set(srcs)
  foreach(folder ${ARGN})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*_fuzz.cpp)
    list(APPEND srcs ${found})
  endforeach()
  list(SORT srcs)
  set(names)
  foreach(src ${srcs})
    get_filename_component(name ${src} NAME_WE)
    list(APPEND names ${name})
    set_source_files_properties(${src} PROPERTIES COMPILE_DEFINITIONS
                                "LLVMFuzzerTestOneInput=kb_fuzz_${name};LLVMFuzzerInitialize=kb_fuzz_init_${name}")
  endforeach()
  set(KB_FUZZ_DECLS "")
  set(KB_FUZZ_TABLE "")
  foreach(name ${names})
    string(APPEND KB_FUZZ_DECLS "extern \"C\" int kb_fuzz_${name}(const std::uint8_t*, std::size_t);\n")
    string(APPEND KB_FUZZ_DECLS "extern \"C\" __attribute__((weak)) int kb_fuzz_init_${name}(int*, char***);\n")
    string(APPEND KB_FUZZ_TABLE "    {\"${name}\", kb_fuzz_${name}, kb_fuzz_init_${name}},\n")
  endforeach()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/fuzz_main.cpp.in ${PROJECT_BINARY_DIR}/kb_fuzz_main.cpp @ONLY)
  add_executable(kb_fuzzers ${PROJECT_BINARY_DIR}/kb_fuzz_main.cpp ${srcs})
  set_source_files_properties(${PROJECT_BINARY_DIR}/kb_fuzz_main.cpp PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  target_link_libraries(kb_fuzzers PRIVATE kb_p2p kb_util)
  foreach(lib kb_node kb_lan kb_settings kb_app)
    if(TARGET ${lib})
      target_link_libraries(kb_fuzzers PRIVATE ${lib})
    endif()
  endforeach()
  kb_use_pch(LIB kb_fuzzers)  # compiled as the libraries are; libFuzzer comes at the link
  target_link_options(kb_fuzzers PRIVATE -fsanitize=fuzzer)
  foreach(name ${names})
    add_custom_command(TARGET kb_fuzzers POST_BUILD
                       COMMAND ${CMAKE_COMMAND} -E rm -f $<TARGET_FILE_DIR:kb_fuzzers>/${name}
                       COMMAND ${CMAKE_COMMAND} -E create_hardlink $<TARGET_FILE:kb_fuzzers> $<TARGET_FILE_DIR:kb_fuzzers>/${name}
                       VERBATIM)
    set(kept)
    foreach(kind seeds regressions)
      if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/fuzz/${name}/${kind})
        list(APPEND kept ${PROJECT_SOURCE_DIR}/tests/fuzz/${name}/${kind})
      endif()
    endforeach()
    if(KB_TESTS AND kept)
      # Every kept input once (-runs=0: no fuzzing after the corpus has run).
      add_test(NAME ${name}.replay COMMAND $<TARGET_FILE_DIR:kb_fuzzers>/${name} -runs=0 -rss_limit_mb=2048 ${kept})
      set_tests_properties(${name}.replay PROPERTIES TIMEOUT 300)
    endif()
  endforeach()
endfunction()

# kb_embed_files(<target> <folder> <prefix> <header> <namespace> <function>): builds every
# file below <folder> into <target> as a generated source (see embed_files.cmake).
function(kb_embed_files target folder prefix header ns func)
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS ${folder}/*)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_${func}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DDIR=${folder} -DOUT=${out} -DPREFIX=${prefix} -DHEADER=${header}
            -DNS=${ns} -DFUNC=${func} -P ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
    DEPENDS ${inputs} ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
    COMMENT "Embedding ${prefix}*"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
  set_source_files_properties(${out} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
endfunction()
