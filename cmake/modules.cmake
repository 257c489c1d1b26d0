# Modules are build targets. Each folder src/<module>/ (or src/<module>/<part>/) has a
# `module.cmake` that declares its target and what it uses, in one call:
#
#   velmorin_module(dictation
#     PUBLIC  api audio base config      # modules and libraries its headers include
#     PRIVATE secrets wav fmt::fmt)      # those only its sources include
#
# The target is named after the folder (`/` becomes `_`: src/platform/x11 -> platform_x11) and
# built from the folder's *.cpp (none: a header-only INTERFACE target). A module sees only the
# headers of itself and of the modules it names, directly or through their PUBLIC uses: each
# target's include path is a view of its own folder's headers (build/modules/<target>/), so an
# include of an undeclared module fails to compile. A cycle among modules fails the configure.
# The platform's libraries belong to src/os alone: X11 (Xlib, XCB), AT-SPI, GIO, PulseAudio and
# libsecret to `os`, GTK, WebKitGTK and AppIndicator to `os_gtk` (the files src/os/*_gtk.cpp and *_gtk.hpp); any
# other module naming one fails the configure. Special build steps (generated sources) follow
# the call in the same module.cmake.
#
# Around the modules, discovered from the tree:
#   src/main.cpp                 -> the executable `velmorin-desktop` (links lib and os_gtk)
#   velmorin                     -> every module but os_gtk, for the tests and benchmarks
#   tests/support/*.cpp          -> the library `velmorin_test_support`, and the integration
#                                   tests' part of it (VELMORIN_DESKTOP_SUPPORT below) the
#                                   library `velmorin_desktop_support`
#   tests/support/programs/*.cpp -> one helper program each (fake peers, dumpers)
#   tests/**/<name>_test.cpp     -> a unit test            (label unit)
#   tests/**/<name>_race_test.cpp-> a concurrency unit test (labels unit, concurrency)
#   tests/**/<name>_itest.cpp    -> an integration test    (label integration; needs the peers)
#   bench/*.cpp                  -> one Google Benchmark program each
#   bench/floor/                 -> the web engine alone, for the memory benchmark
#   fuzz/*_fuzz.cpp              -> one libFuzzer target each (VELMORIN_FUZZ builds only these)
# tests/<folder>/module.cmake and pages/module.cmake add special steps after the tests exist.

# The version comes from project(): the program, the user agent and the pages read it here.
configure_file(${PROJECT_SOURCE_DIR}/cmake/version.hpp.in
  ${PROJECT_BINARY_DIR}/generated/include/base/version.hpp @ONLY)

if(VELMORIN_FUZZ)
  include(${PROJECT_SOURCE_DIR}/fuzz/fuzz.cmake)
  return()
endif()

# Settings every module shares, and with it every module's user.
add_library(velmorin_common INTERFACE)
target_compile_definitions(velmorin_common INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_URL_NO_LIB
  VELMORIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")

# Precompiled headers. The JSON library and Asio's coroutines take g++ seconds to parse in each
# source that includes them, so the modules most of whose sources do (VELMORIN_PCH_MODULES) and
# the tests share one precompiled copy of them. The JSON library also costs its includer about
# two seconds of instantiations whether used or not, so the other modules go without. A
# precompiled header serves only sources whose macros agree with its own, so every source gets
# the macros that the threads flag, fmt and spdlog define, whether it uses them or not (g++'s
# -Winvalid-pch, an error here, says where they differ). Configure with
# -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON to check that each source includes what it uses.
target_compile_options(velmorin_common INTERFACE -pthread)
target_compile_definitions(velmorin_common INTERFACE
  $<TARGET_PROPERTY:fmt::fmt,INTERFACE_COMPILE_DEFINITIONS>
  $<TARGET_PROPERTY:spdlog::spdlog,INTERFACE_COMPILE_DEFINITIONS>)
# Only in unoptimised builds: at -O2 a precompiled header changes what g++ 12 inlines, and its
# -Warray-bounds then takes the standard library's string copies for overflows.
string(TOUPPER "${CMAKE_BUILD_TYPE}" velmorin_build_type)
if(velmorin_build_type MATCHES "^(RELEASE|RELWITHDEBINFO|MINSIZEREL)$")
  set(VELMORIN_OPTIMISED ON)
else()
  set(VELMORIN_OPTIMISED OFF)
endif()
set(VELMORIN_PCH_MODULES api autostart bridge commands config dictation lib overlay secrets
  selfupdate stream ui update webapp)
set(VELMORIN_PCH_HEADERS <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <filesystem>
  <functional> <map> <memory> <mutex> <optional> <string> <string_view> <thread> <variant>
  <vector> <fmt/format.h> <nlohmann/json.hpp> <boost/asio/any_io_executor.hpp>
  <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
  <boost/asio/experimental/awaitable_operators.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>)

# Test code is built for speed of building: optimised a little, with line tables for the
# backtraces; the program keeps the build type's flags and full debug information.
set(VELMORIN_TEST_FLAGS $<$<CONFIG:RelWithDebInfo>:-O1> $<$<CONFIG:RelWithDebInfo>:-g1>)

if(NOT VELMORIN_OPTIMISED)
  add_library(velmorin_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  target_compile_options(velmorin_pch PRIVATE ${VELMORIN_WARNINGS})
  target_link_libraries(velmorin_pch PRIVATE velmorin_common Boost::headers
    nlohmann_json::nlohmann_json fmt::fmt)
  target_precompile_headers(velmorin_pch PRIVATE ${VELMORIN_PCH_HEADERS})
endif()
add_library(velmorin_test_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
target_compile_options(velmorin_test_pch PRIVATE ${VELMORIN_WARNINGS} ${VELMORIN_TEST_FLAGS})
target_link_libraries(velmorin_test_pch PRIVATE velmorin_common Boost::headers
  nlohmann_json::nlohmann_json fmt::fmt GTest::gtest)
target_precompile_headers(velmorin_test_pch PRIVATE ${VELMORIN_PCH_HEADERS} <gtest/gtest.h>)

set(VELMORIN_OS_LIBS PkgConfig::PULSE PkgConfig::X11 PkgConfig::SECRET PkgConfig::XCB PkgConfig::ATSPI
  PkgConfig::GIO)
set(VELMORIN_GTK_LIBS PkgConfig::GTK PkgConfig::WEBKIT PkgConfig::APPINDICATOR)
set(VELMORIN_GTK_FILES "_gtk\\.(cpp|hpp)$")

# The sanitizer builds link the modules and the tests' support as shared libraries: some
# seventy test programs would each carry a copy of their instrumented code, 300 MB a program.
# A precompiled header serves only sources compiled as it was, so every source is then -fPIC.
if(VELMORIN_SANITIZE)
  set(VELMORIN_LIBRARY_KIND SHARED)
  target_compile_options(velmorin_common INTERFACE -fPIC)
else()
  set(VELMORIN_LIBRARY_KIND STATIC)
endif()

# VELMORIN_UNITY (the sanitizer builds): a module's sources compiled eight to a unit, so that
# the templates they share are instantiated once, not in every source (the tests' support code
# is always so compiled). Apart stay the modules
# whose files share names in their anonymous namespaces (os, platform_x11), and the sources of
# other modules that do. In a unit every source is an included file, for which g++ takes a
# coroutine frame holding a type of the anonymous namespace for an ODR hazard: not one here.
set(VELMORIN_UNITY_APART os platform_x11)
set(VELMORIN_UNITY_APART_SOURCES dictation/microphone.cpp dictation/state.cpp dictation/transcribe.cpp)
if(VELMORIN_UNITY)
  target_compile_options(velmorin_common INTERFACE $<${VELMORIN_GNU}:-Wno-subobject-linkage>)
endif()

function(velmorin_module name)
  cmake_parse_arguments(PARSE_ARGV 1 M "" "" "PUBLIC;PRIVATE")
  if(M_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "velmorin_module(${name}): say PUBLIC or PRIVATE before ${M_UNPARSED_ARGUMENTS}")
  endif()
  file(RELATIVE_PATH dir ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_LIST_DIR})
  # os_gtk is the one module sharing a folder: src/os's files named *_gtk.
  if(name STREQUAL "os_gtk")
    set(dir os)
  else()
    string(REPLACE "/" "_" expected ${dir})
    if(NOT name STREQUAL expected)
      message(FATAL_ERROR "src/${dir}/module.cmake must declare the module ${expected}, not ${name}")
    endif()
  endif()
  foreach(lib ${M_PUBLIC} ${M_PRIVATE})
    if((lib IN_LIST VELMORIN_OS_LIBS AND NOT name STREQUAL "os")
       OR (lib IN_LIST VELMORIN_GTK_LIBS AND NOT name STREQUAL "os_gtk"))
      message(FATAL_ERROR "module ${name} uses ${lib}: the platform is reached only through src/os")
    endif()
  endforeach()

  set(src ${PROJECT_SOURCE_DIR}/src/${dir})
  file(GLOB sources CONFIGURE_DEPENDS ${src}/*.cpp)
  file(GLOB headers CONFIGURE_DEPENDS ${src}/*.hpp)
  if(dir STREQUAL "os")
    if(name STREQUAL "os_gtk")
      list(FILTER sources INCLUDE REGEX ${VELMORIN_GTK_FILES})
      list(FILTER headers INCLUDE REGEX ${VELMORIN_GTK_FILES})
    else()
      list(FILTER sources EXCLUDE REGEX ${VELMORIN_GTK_FILES})
      list(FILTER headers EXCLUDE REGEX ${VELMORIN_GTK_FILES})
    endif()
  endif()

  # The view: src/<dir>/*.hpp as links under build/modules/<name>/<dir>/.
  set(view ${PROJECT_BINARY_DIR}/modules/${name})
  file(GLOB stale ${view}/${dir}/*)
  if(stale)
    file(REMOVE ${stale})
  endif()
  file(MAKE_DIRECTORY ${view}/${dir})
  foreach(h ${headers})
    get_filename_component(file ${h} NAME)
    file(CREATE_LINK ${h} ${view}/${dir}/${file} SYMBOLIC)
  endforeach()

  if(sources)
    add_library(${name} ${VELMORIN_LIBRARY_KIND} ${sources})
    target_compile_options(${name} PRIVATE ${VELMORIN_WARNINGS})
    if(name IN_LIST VELMORIN_PCH_MODULES AND NOT VELMORIN_OPTIMISED)
      target_precompile_headers(${name} REUSE_FROM velmorin_pch)
    endif()
    target_include_directories(${name} PUBLIC ${view})
    target_link_libraries(${name} PUBLIC velmorin_common ${M_PUBLIC} PRIVATE ${M_PRIVATE})
    if(VELMORIN_UNITY AND NOT name IN_LIST VELMORIN_UNITY_APART)
      set_target_properties(${name} PROPERTIES UNITY_BUILD ON)
      foreach(apart ${VELMORIN_UNITY_APART_SOURCES})
        set_source_files_properties(${PROJECT_SOURCE_DIR}/src/${apart} TARGET_DIRECTORY ${name}
          PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endforeach()
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${view})
    target_link_libraries(${name} INTERFACE velmorin_common ${M_PUBLIC} ${M_PRIVATE})
  endif()
  set_property(GLOBAL APPEND PROPERTY VELMORIN_MODULES ${name})
  set_property(GLOBAL PROPERTY VELMORIN_USES_${name} ${M_PUBLIC} ${M_PRIVATE})
endfunction()

file(GLOB_RECURSE VELMORIN_MODULE_FILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*/module.cmake)
list(SORT VELMORIN_MODULE_FILES)
foreach(fragment ${VELMORIN_MODULE_FILES})
  include(${fragment})
endforeach()
get_property(VELMORIN_MODULES GLOBAL PROPERTY VELMORIN_MODULES)

# No cycles: a depth-first walk that meets a module still on its path has found one.
function(velmorin_walk module path)
  if(module IN_LIST path)
    list(APPEND path ${module})
    list(JOIN path " -> " cycle)
    message(FATAL_ERROR "module cycle: ${cycle}")
  endif()
  get_property(done GLOBAL PROPERTY VELMORIN_ACYCLIC_${module})
  if(done)
    return()
  endif()
  list(APPEND path ${module})
  get_property(uses GLOBAL PROPERTY VELMORIN_USES_${module})
  foreach(use ${uses})
    if(use IN_LIST VELMORIN_MODULES)
      velmorin_walk(${use} "${path}")
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY VELMORIN_ACYCLIC_${module} TRUE)
endfunction()
foreach(module ${VELMORIN_MODULES})
  velmorin_walk(${module} "")
endforeach()

set(VELMORIN_ENGINE_MODULES ${VELMORIN_MODULES})
list(REMOVE_ITEM VELMORIN_ENGINE_MODULES os_gtk)
add_library(velmorin INTERFACE)
target_link_libraries(velmorin INTERFACE ${VELMORIN_ENGINE_MODULES})

add_executable(velmorin-desktop ${PROJECT_SOURCE_DIR}/src/main.cpp)
target_compile_options(velmorin-desktop PRIVATE ${VELMORIN_WARNINGS})
target_link_libraries(velmorin-desktop PRIVATE lib os_gtk)
# GModule's pkg-config file has every program export its symbols, for a toolkit that looks
# handlers up by name in the program; none is looked up in this one, and its names (2 MB of them)
# would be read in at start-up and kept resident all day.
foreach(t GTK WEBKIT APPINDICATOR GIO)
  get_target_property(velmorin_opts PkgConfig::${t} INTERFACE_LINK_OPTIONS)
  if(velmorin_opts)
    list(REMOVE_ITEM velmorin_opts "-Wl,--export-dynamic")
    set_target_properties(PkgConfig::${t} PROPERTIES INTERFACE_LINK_OPTIONS "${velmorin_opts}")
  endif()
endforeach()

# The support that only integration tests use (the X server, the real program, the pages in a
# browser) is a library of its own, so that the sanitizer builds, which run unit tests alone,
# do not compile it.
set(VELMORIN_DESKTOP_SUPPORT live_pages mic_feeder program program_home program_road road_rig
  watched_key_tap window_manager x_grab x_keyboard x_query x_windows)
file(GLOB VELMORIN_SUPPORT_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/support/*.cpp)
set(VELMORIN_DESKTOP_SUPPORT_SOURCES)
foreach(stem ${VELMORIN_DESKTOP_SUPPORT})
  list(APPEND VELMORIN_DESKTOP_SUPPORT_SOURCES ${PROJECT_SOURCE_DIR}/tests/support/${stem}.cpp)
endforeach()
list(REMOVE_ITEM VELMORIN_SUPPORT_SOURCES ${VELMORIN_DESKTOP_SUPPORT_SOURCES})
add_library(velmorin_test_support ${VELMORIN_LIBRARY_KIND} ${VELMORIN_SUPPORT_SOURCES}
  ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
target_include_directories(velmorin_test_support PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_compile_options(velmorin_test_support PRIVATE ${VELMORIN_WARNINGS} ${VELMORIN_TEST_FLAGS})
target_precompile_headers(velmorin_test_support REUSE_FROM velmorin_test_pch)
target_link_libraries(velmorin_test_support PUBLIC velmorin GTest::gmock Boost::headers
  OpenSSL::SSL OpenSSL::Crypto nlohmann_json::nlohmann_json fmt::fmt)
add_library(velmorin_desktop_support ${VELMORIN_LIBRARY_KIND}
  ${VELMORIN_DESKTOP_SUPPORT_SOURCES})
target_compile_options(velmorin_desktop_support PRIVATE ${VELMORIN_WARNINGS} ${VELMORIN_TEST_FLAGS})
target_precompile_headers(velmorin_desktop_support REUSE_FROM velmorin_test_pch)
# Test code: compiled a few sources to a unit in every build.
set_target_properties(velmorin_test_support velmorin_desktop_support PROPERTIES UNITY_BUILD ON)
target_compile_options(velmorin_test_support PRIVATE $<${VELMORIN_GNU}:-Wno-subobject-linkage>)
target_compile_options(velmorin_desktop_support PRIVATE $<${VELMORIN_GNU}:-Wno-subobject-linkage>)
target_link_libraries(velmorin_desktop_support PUBLIC velmorin_test_support
  PRIVATE PkgConfig::X11 PkgConfig::XCB)

file(GLOB VELMORIN_PROGRAM_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/support/programs/*.cpp)
foreach(src ${VELMORIN_PROGRAM_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_compile_options(${name} PRIVATE ${VELMORIN_WARNINGS} ${VELMORIN_TEST_FLAGS})
  target_precompile_headers(${name} REUSE_FROM velmorin_test_pch)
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
  target_compile_options(${name} PRIVATE ${VELMORIN_WARNINGS} ${VELMORIN_TEST_FLAGS})
  target_precompile_headers(${name} REUSE_FROM velmorin_test_pch)
  target_link_libraries(${name} PRIVATE velmorin_test_support GTest::gmock_main)
  add_test(NAME ${name} COMMAND ${name})
  if(src MATCHES "_itest\\.cpp$")
    target_link_libraries(${name} PRIVATE velmorin_desktop_support)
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

# ARCHITECTURE.md prints the module graph; this fails once the declarations have moved on.
add_test(NAME architecture_module_graph COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/module_graph.sh
  --check ${PROJECT_SOURCE_DIR}/ARCHITECTURE.md)
set_tests_properties(architecture_module_graph PROPERTIES LABELS unit TIMEOUT 60)

if(benchmark_FOUND)
  file(GLOB VELMORIN_BENCH_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/bench/*.cpp)
  foreach(src ${VELMORIN_BENCH_SOURCES})
    get_filename_component(name ${src} NAME_WE)
    add_executable(bench_${name} ${src})
    target_compile_options(bench_${name} PRIVATE ${VELMORIN_WARNINGS})
    target_link_libraries(bench_${name} PRIVATE velmorin_desktop_support benchmark::benchmark_main)
  endforeach()
  # The web engine alone, which the memory benchmark measures the program against.
  add_executable(velmorin-webkit-floor ${PROJECT_SOURCE_DIR}/bench/floor/velmorin-webkit-floor.cpp)
  target_compile_options(velmorin-webkit-floor PRIVATE ${VELMORIN_WARNINGS})
  target_link_libraries(velmorin-webkit-floor PRIVATE PkgConfig::WEBKIT PkgConfig::GTK)
  add_dependencies(bench_program_memory velmorin-webkit-floor)
endif()

file(GLOB_RECURSE VELMORIN_MODULE_FRAGMENTS CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/tests/*/module.cmake ${PROJECT_SOURCE_DIR}/pages/module.cmake)
list(SORT VELMORIN_MODULE_FRAGMENTS)
foreach(fragment ${VELMORIN_MODULE_FRAGMENTS})
  include(${fragment})
endforeach()
