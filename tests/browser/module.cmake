# Page tests in the system's Chromium, run by node's own test runner: one CTest test for each
# *.test.js here, label browser. scripts/setup-browser.sh installs their npm packages.
find_program(VELMORIN_NODE node)
if(NOT VELMORIN_NODE)
  message(WARNING "node not found: the browser tests are not registered")
  return()
endif()
file(GLOB VELMORIN_BROWSER_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.test.js)
foreach(src ${VELMORIN_BROWSER_TESTS})
  get_filename_component(name ${src} NAME)
  string(REGEX REPLACE "\\.test\\.js$" "" name ${name})
  add_test(NAME browser_${name}
    COMMAND ${VELMORIN_NODE} --test --test-reporter=spec ${src}
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  set_tests_properties(browser_${name} PROPERTIES LABELS browser TIMEOUT 300
    ENVIRONMENT "VELMORIN_ASSET_DUMP=$<TARGET_FILE:asset_dump>")
endforeach()
