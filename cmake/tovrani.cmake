# The JSON, fmt and GoogleTest headers are the heaviest every package includes. They are
# precompiled once for all libraries and once for all tests and reused by every target: a
# header of its own per target cost a compile and about 140 MB of disk each.
set(TOVRANI_PCH_HEADERS
  <string> <string_view> <vector> <map> <memory> <functional> <optional> <expected>
  <mutex> <chrono> <nlohmann/json.hpp> <fmt/format.h>)
add_library(tovrani_pch_lib STATIC ${CMAKE_CURRENT_LIST_DIR}/pch_stub.cpp)
target_link_libraries(tovrani_pch_lib PRIVATE nlohmann_json::nlohmann_json fmt::fmt)
target_precompile_headers(tovrani_pch_lib PRIVATE ${TOVRANI_PCH_HEADERS})
add_library(tovrani_pch_test STATIC ${CMAKE_CURRENT_LIST_DIR}/pch_stub.cpp)
target_link_libraries(tovrani_pch_test PRIVATE nlohmann_json::nlohmann_json fmt::fmt GTest::gtest)
target_precompile_headers(tovrani_pch_test PRIVATE ${TOVRANI_PCH_HEADERS} <gtest/gtest.h>)

# tovrani_package(DEPS <targets...> [TEST_DEPS <targets...>] [BENCH])
# One static library per package folder: tovrani_<path_with_underscores>, built from every
# *.cpp in the folder except *_test.cpp and *_bench.cpp. Tests beside the code form one
# GoogleTest executable registered with ctest; *_bench.cpp files form one benchmark.
function(tovrani_package)
  cmake_parse_arguments(PKG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" flat ${rel})
  set(lib tovrani_${flat})
  file(GLOB all_src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_src "")
  set(test_src "")
  set(bench_src "")
  foreach(f IN LISTS all_src)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND test_src ${f})
    elseif(f MATCHES "_bench\\.cpp$")
      list(APPEND bench_src ${f})
    else()
      list(APPEND lib_src ${f})
    endif()
  endforeach()
  if(lib_src)
    add_library(${lib} STATIC ${lib_src})
    target_link_libraries(${lib} PUBLIC ${PKG_DEPS})
  else()
    add_library(${lib} INTERFACE)
    target_link_libraries(${lib} INTERFACE ${PKG_DEPS})
  endif()
  if(lib_src)
    target_include_directories(${lib} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_precompile_headers(${lib} REUSE_FROM tovrani_pch_lib)
  else()
    target_include_directories(${lib} INTERFACE ${CMAKE_SOURCE_DIR}/src)
  endif()
  set_property(GLOBAL APPEND PROPERTY TOVRANI_LIBS ${lib})
  if(test_src)
    add_executable(${lib}_test ${test_src})
    target_link_libraries(${lib}_test PRIVATE ${lib} ${PKG_TEST_DEPS} GTest::gtest GTest::gmock tovrani_test_main)
    target_precompile_headers(${lib}_test REUSE_FROM tovrani_pch_test)
    target_include_directories(${lib}_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    add_test(NAME ${flat} COMMAND ${lib}_test)
    set_tests_properties(${flat} PROPERTIES
      ENVIRONMENT "TOVRANI_SOURCE_DIR=${CMAKE_SOURCE_DIR};TOVRANI_BINARY_DIR=${CMAKE_BINARY_DIR};TOVRANI_EMBED_PREPROVISION=0"
      TIMEOUT 900)
    tovrani_test_env(${flat})
  endif()
  if(bench_src AND benchmark_FOUND)
    add_executable(${lib}_bench ${bench_src})
    target_link_libraries(${lib}_bench PRIVATE ${lib} ${PKG_TEST_DEPS} benchmark::benchmark tovrani_bench_main)
  endif()
endfunction()

# tovrani_embed_tree(TARGET <lib> DIR <folder> PREFIX <name> NAMESPACE <ns> FUNCTION <fn>
#                    [DEPENDS <targets…>])
# Links the files under DIR into TARGET as "<PREFIX>/<path>" → bytes, listed by ns::fn().
# The listing is made anew on every build, so a folder produced by another build step works.
function(tovrani_embed_tree)
  cmake_parse_arguments(EMB "" "TARGET;DIR;PREFIX;NAMESPACE;FUNCTION" "DEPENDS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_${EMB_FUNCTION}.cpp)
  add_custom_target(${EMB_TARGET}_embed_${EMB_FUNCTION}
    COMMAND ${CMAKE_COMMAND} -DDIR=${EMB_DIR} -DPREFIX=${EMB_PREFIX} -DOUT=${out}
            -DNAMESPACE=${EMB_NAMESPACE} -DFUNCTION=${EMB_FUNCTION} -P ${CMAKE_SOURCE_DIR}/cmake/embed_tree.cmake
    BYPRODUCTS ${out}
    COMMENT "Embedding ${EMB_DIR}"
    VERBATIM)
  if(EMB_DEPENDS)
    add_dependencies(${EMB_TARGET}_embed_${EMB_FUNCTION} ${EMB_DEPENDS})
  endif()
  target_sources(${EMB_TARGET} PRIVATE ${out})
  set_source_files_properties(${out} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  add_dependencies(${EMB_TARGET} ${EMB_TARGET}_embed_${EMB_FUNCTION})
endfunction()

# tovrani_test_env(<test>…): the environment every test runs in. Debian's python3
# (TOVRANI_TEST_PATH) goes first on PATH. Each test has a home of its own, build/test-homes/<test>,
# with the XDG folders and TOVRANI_DATA_DIR unset, so whatever would land in the user's real home
# (the data folder ~/.local/share/tovrani, the attachment cache, the CLIs' settings) lands there;
# test_homes_untouched, run after the tests, fails naming each test that left anything behind.
set(TOVRANI_TEST_HOMES ${CMAKE_BINARY_DIR}/test-homes)
function(tovrani_test_env)
  foreach(t IN LISTS ARGN)
    file(MAKE_DIRECTORY ${TOVRANI_TEST_HOMES}/${t})
    set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT_MODIFICATION
      "PATH=path_list_prepend:${TOVRANI_TEST_PATH}" "HOME=set:${TOVRANI_TEST_HOMES}/${t}"
      "TOVRANI_DATA_DIR=unset:" "XDG_DATA_HOME=unset:" "XDG_CONFIG_HOME=unset:" "XDG_CACHE_HOME=unset:"
      "XDG_STATE_HOME=unset:")
    set_property(TEST ${t} APPEND PROPERTY FIXTURES_REQUIRED test_homes)
  endforeach()
endfunction()
add_test(NAME test_homes_fresh
         COMMAND ${CMAKE_COMMAND} -DHOMES=${TOVRANI_TEST_HOMES} -DMODE=fresh -P ${CMAKE_CURRENT_LIST_DIR}/test_homes.cmake)
add_test(NAME test_homes_untouched
         COMMAND ${CMAKE_COMMAND} -DHOMES=${TOVRANI_TEST_HOMES} -DMODE=check -P ${CMAKE_CURRENT_LIST_DIR}/test_homes.cmake)
set_tests_properties(test_homes_fresh PROPERTIES FIXTURES_SETUP test_homes)
set_tests_properties(test_homes_untouched PROPERTIES FIXTURES_CLEANUP test_homes)
