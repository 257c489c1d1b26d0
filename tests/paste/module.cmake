# The integration test runs GTK's loop itself for the clipboard, and types into a small GTK
# application of its own.
target_link_libraries(t_paste_paste_itest PRIVATE os_gtk)
target_link_libraries(velmorin-test-window PRIVATE PkgConfig::GTK)
add_dependencies(t_paste_paste_itest velmorin-test-window)
# The road's own test runs the built program and types into the test window.
add_dependencies(t_paste_program_road_itest velmorin-desktop velmorin-test-window)
