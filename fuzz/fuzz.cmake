# libFuzzer targets, built with clang alone: each fuzz/<name>_fuzz.cpp becomes fuzz_<name>, built
# with the few library sources it names in FUZZ_SOURCES_<name> (set below) plus src/base.
# The signature readers decode base64 with libsodium.
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
file(GLOB VELMORIN_BASE_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/base/json.cpp
  ${PROJECT_SOURCE_DIR}/src/base/log.cpp)
file(GLOB VELMORIN_FUZZ_TARGETS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
file(GLOB VELMORIN_FUZZ_LISTS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/fuzz/*.sources)
foreach(src ${VELMORIN_FUZZ_TARGETS})
  get_filename_component(stem ${src} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" name ${stem})
  # fuzz/<name>.sources lists further library sources, one path below src/ a line.
  set(extra)
  if(EXISTS ${PROJECT_SOURCE_DIR}/fuzz/${name}.sources)
    file(STRINGS ${PROJECT_SOURCE_DIR}/fuzz/${name}.sources lines)
    foreach(line ${lines})
      list(APPEND extra ${PROJECT_SOURCE_DIR}/src/${line})
    endforeach()
  endif()
  add_executable(fuzz_${name} ${src} ${VELMORIN_BASE_SOURCES} ${extra})
  target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined ${VELMORIN_WARNINGS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_${name} PRIVATE Threads::Threads nlohmann_json::nlohmann_json fmt::fmt spdlog::spdlog
    Boost::url PkgConfig::SODIUM)
endforeach()
