# libFuzzer targets, built with clang alone: each fuzz/<name>_fuzz.cpp becomes fuzz_<name>, built
# with the few library sources it names in fuzz/<name>.sources plus src/base's JSON and log (with
# the clock and duration texts of the log's repeat counts).
# The signature readers decode base64 with libsodium.
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
file(GLOB VELMORIN_BASE_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/base/json.cpp
  ${PROJECT_SOURCE_DIR}/src/base/log.cpp ${PROJECT_SOURCE_DIR}/src/base/file.cpp
  ${PROJECT_SOURCE_DIR}/src/base/clock.cpp ${PROJECT_SOURCE_DIR}/src/base/duration.cpp)
file(GLOB VELMORIN_FUZZ_TARGETS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
file(GLOB VELMORIN_FUZZ_LISTS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/fuzz/*.sources)
set(VELMORIN_FUZZ_FLAGS -fsanitize=fuzzer-no-link,address,undefined ${VELMORIN_WARNINGS})
set(VELMORIN_FUZZ_LIBS Threads::Threads nlohmann_json::nlohmann_json fmt::fmt spdlog::spdlog
  Boost::url PkgConfig::SODIUM)
# fuzz/<name>.sources lists them, one path below src/ a line. A source several targets read is
# compiled once: they all link one archive of them, each taking only the objects it calls.
set(VELMORIN_FUZZ_LIBRARY_SOURCES ${VELMORIN_BASE_SOURCES})
foreach(list ${VELMORIN_FUZZ_LISTS})
  file(STRINGS ${list} lines)
  foreach(line ${lines})
    list(APPEND VELMORIN_FUZZ_LIBRARY_SOURCES ${PROJECT_SOURCE_DIR}/src/${line})
  endforeach()
endforeach()
list(REMOVE_DUPLICATES VELMORIN_FUZZ_LIBRARY_SOURCES)
add_library(velmorin_fuzz_sources STATIC ${VELMORIN_FUZZ_LIBRARY_SOURCES})
target_include_directories(velmorin_fuzz_sources PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_compile_options(velmorin_fuzz_sources PRIVATE ${VELMORIN_FUZZ_FLAGS})
target_link_libraries(velmorin_fuzz_sources PUBLIC ${VELMORIN_FUZZ_LIBS})
foreach(src ${VELMORIN_FUZZ_TARGETS})
  get_filename_component(stem ${src} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" name ${stem})
  add_executable(fuzz_${name} ${src})
  target_compile_options(fuzz_${name} PRIVATE ${VELMORIN_FUZZ_FLAGS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_${name} PRIVATE velmorin_fuzz_sources)
endforeach()
