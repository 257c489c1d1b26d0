# The program's own tests run it, and the tray's watcher beside it.
if(TARGET t_lib_program_itest)
  add_dependencies(t_lib_program_itest velmorin-desktop velmorin-sni-watcher velmorin-xembed-tray)
endif()
if(TARGET t_lib_webapp_program_itest)
  add_dependencies(t_lib_webapp_program_itest velmorin-desktop)
endif()
# The default hotkey's test types into the test window from the built program.
if(TARGET t_lib_default_hotkey_itest)
  add_dependencies(t_lib_default_hotkey_itest velmorin-desktop velmorin-test-window)
endif()
