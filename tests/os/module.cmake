# The shell's tests in WebKitGTK run the GTK part of the platform layer itself.
target_link_libraries(t_os_shell_gtk_itest PRIVATE os_gtk overlay)
target_link_libraries(t_os_bar_gtk_itest PRIVATE os_gtk overlay)
# The shell's contract holds for the GTK shell as for the tests' fake of it.
target_link_libraries(t_os_shell_contract_itest PRIVATE os_gtk)
