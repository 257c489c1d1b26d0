# The program's own tests run it, and the tray's watcher beside it.
if(TARGET t_lib_program_itest)
  add_dependencies(t_lib_program_itest velmorin-desktop velmorin-sni-watcher)
endif()
if(TARGET t_lib_webapp_program_itest)
  add_dependencies(t_lib_webapp_program_itest velmorin-desktop)
endif()
