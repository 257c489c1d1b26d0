# The main window's test on the X server builds it with the GTK part of the platform layer.
target_link_libraries(t_ui_main_window_itest PRIVATE os_gtk)
# The tray's test runs the program beside each kind of tray host.
if(TARGET t_ui_tray_itest)
  add_dependencies(t_ui_tray_itest velmorin-desktop velmorin-sni-watcher velmorin-xembed-tray)
endif()
