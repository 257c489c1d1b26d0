# The main window's test on the X server builds it with the GTK part of the platform layer.
target_link_libraries(t_ui_main_window_itest PRIVATE os_gtk)
