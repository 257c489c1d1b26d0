# The tree is discovered, not listed, so that a new module or test needs no edit here:
#   src/<module>/*.cpp           -> the static library `velmorin`
#   src/main.cpp                 -> the executable `velmorin-desktop`
#   tests/support/*.cpp          -> the library `velmorin_test_support`
#   tests/support/programs/*.cpp -> one helper program each (fake peers, dumpers)
#   tests/**/<name>_test.cpp     -> a unit test            (label unit)
#   tests/**/<name>_race_test.cpp-> a concurrency unit test (labels unit, concurrency)
#   tests/**/<name>_itest.cpp    -> an integration test    (label integration; needs the peers)
#   bench/*.cpp                  -> one Google Benchmark program each
#   fuzz/*_fuzz.cpp              -> one libFuzzer target each (VELMORIN_FUZZ builds only these)
# A folder with special needs (generated sources, browser tests) adds a `module.cmake`, included
# after the targets exist.

if(VELMORIN_FUZZ)
  include(${PROJECT_SOURCE_DIR}/fuzz/fuzz.cmake)
  return()
endif()

file(GLOB_RECURSE VELMORIN_LIB_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*/*.cpp)
add_library(velmorin STATIC ${VELMORIN_LIB_SOURCES})
target_include_directories(velmorin PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_compile_options(velmorin PRIVATE ${VELMORIN_WARNINGS})
target_compile_definitions(velmorin PUBLIC BOOST_ASIO_NO_DEPRECATED BOOST_URL_NO_LIB
  VELMORIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
target_link_libraries(velmorin PUBLIC
  Threads::Threads Boost::headers Boost::url OpenSSL::SSL OpenSSL::Crypto
  nlohmann_json::nlohmann_json fmt::fmt spdlog::spdlog CURL::libcurl
  PkgConfig::SODIUM PkgConfig::BROTLI PkgConfig::PNG PkgConfig::GTK PkgConfig::WEBKIT
  PkgConfig::APPINDICATOR PkgConfig::PULSE PkgConfig::X11 PkgConfig::SECRET
  PkgConfig::XCB PkgConfig::ATSPI)

add_executable(velmorin-desktop ${PROJECT_SOURCE_DIR}/src/main.cpp)
target_compile_options(velmorin-desktop PRIVATE ${VELMORIN_WARNINGS})
target_link_libraries(velmorin-desktop PRIVATE velmorin)

file(GLOB VELMORIN_SUPPORT_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/support/*.cpp)
add_library(velmorin_test_support STATIC ${VELMORIN_SUPPORT_SOURCES}
  ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
target_include_directories(velmorin_test_support PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_compile_options(velmorin_test_support PRIVATE ${VELMORIN_WARNINGS})
target_link_libraries(velmorin_test_support PUBLIC velmorin GTest::gmock)

file(GLOB VELMORIN_PROGRAM_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/support/programs/*.cpp)
foreach(src ${VELMORIN_PROGRAM_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_compile_options(${name} PRIVATE ${VELMORIN_WARNINGS})
  target_link_libraries(${name} PRIVATE velmorin_test_support)
endforeach()

add_custom_target(unit_tests)
add_custom_target(concurrency_tests)
enable_testing()
file(GLOB_RECURSE VELMORIN_TEST_SOURCES CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/tests/*_test.cpp ${PROJECT_SOURCE_DIR}/tests/*_itest.cpp)
foreach(src ${VELMORIN_TEST_SOURCES})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${src})
  string(REGEX REPLACE "\\.cpp$" "" rel ${rel})
  string(REPLACE "/" "_" name ${rel})
  set(name "t_${name}")
  add_executable(${name} ${src})
  target_compile_options(${name} PRIVATE ${VELMORIN_WARNINGS})
  target_link_libraries(${name} PRIVATE velmorin_test_support GTest::gmock_main)
  add_test(NAME ${name} COMMAND ${name})
  if(src MATCHES "_itest\\.cpp$")
    # The peers are shared (one microphone FIFO, one X server): integration tests take turns.
    set_tests_properties(${name} PROPERTIES LABELS integration TIMEOUT 600 RESOURCE_LOCK peers)
  elseif(src MATCHES "_race_test\\.cpp$")
    set_tests_properties(${name} PROPERTIES LABELS "unit;concurrency" TIMEOUT 600)
    add_dependencies(unit_tests ${name})
    add_dependencies(concurrency_tests ${name})
  else()
    set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT 300)
    add_dependencies(unit_tests ${name})
  endif()
endforeach()

if(benchmark_FOUND)
  file(GLOB VELMORIN_BENCH_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/bench/*.cpp)
  foreach(src ${VELMORIN_BENCH_SOURCES})
    get_filename_component(name ${src} NAME_WE)
    add_executable(bench_${name} ${src})
    target_compile_options(bench_${name} PRIVATE ${VELMORIN_WARNINGS})
    target_link_libraries(bench_${name} PRIVATE velmorin_test_support benchmark::benchmark_main)
  endforeach()
endif()

file(GLOB_RECURSE VELMORIN_MODULE_FRAGMENTS CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/src/*/module.cmake ${PROJECT_SOURCE_DIR}/tests/*/module.cmake
  ${PROJECT_SOURCE_DIR}/pages/module.cmake)
list(SORT VELMORIN_MODULE_FRAGMENTS)
foreach(fragment ${VELMORIN_MODULE_FRAGMENTS})
  include(${fragment})
endforeach()
