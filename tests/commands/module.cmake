# The pages' commands through the real bridge run the GTK part of the platform layer itself.
target_link_libraries(t_commands_pages_itest PRIVATE os_gtk)
