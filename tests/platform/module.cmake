# The permission tests run the program itself in its check mode.
target_compile_definitions(t_platform_permissions_itest PRIVATE
  VELMORIN_DESKTOP_EXE="$<TARGET_FILE:velmorin-desktop>")
add_dependencies(t_platform_permissions_itest velmorin-desktop)
