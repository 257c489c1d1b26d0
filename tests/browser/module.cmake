# Page tests in the system's Chromium, run by node's own test runner: one CTest test for each
# *.test.js here, label browser. scripts/setup-browser.sh installs their npm packages.
find_program(VELMORIN_NODE node)
if(NOT VELMORIN_NODE)
  message(WARNING "node not found: the browser tests are not registered")
  return()
endif()
file(GLOB VELMORIN_BROWSER_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.test.js)
# A file takes half a minute alone and eight times that beside the rest of the suite on a loaded
# machine. A hang is caught per case: each case (lib/ground.js `test`) has a limit of its own,
# far above what the slowest case takes under that load, and fails by name when it passes it;
# the file's limit is only the backstop for hooks. A browser is several busy processes: it
# counts as two of ctest's parallel jobs.
set(VELMORIN_BROWSER_CASE_LIMIT_MS 240000)
set(VELMORIN_BROWSER_FILE_LIMIT_S 1200)
foreach(src ${VELMORIN_BROWSER_TESTS})
  get_filename_component(name ${src} NAME)
  string(REGEX REPLACE "\\.test\\.js$" "" name ${name})
  add_test(NAME browser_${name}
    COMMAND ${VELMORIN_NODE} --test --test-reporter=spec ${src}
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  set_tests_properties(browser_${name} PROPERTIES LABELS browser
    TIMEOUT ${VELMORIN_BROWSER_FILE_LIMIT_S} PROCESSORS 2
    ENVIRONMENT "VELMORIN_ASSET_DUMP=$<TARGET_FILE:asset_dump>;VELMORIN_BROWSER_CASE_LIMIT_MS=${VELMORIN_BROWSER_CASE_LIMIT_MS}")
endforeach()
