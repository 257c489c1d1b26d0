# The web-app window's test in WebKitGTK runs the GTK part of the platform layer itself.
target_link_libraries(t_webapp_webapp_itest PRIVATE os_gtk)
