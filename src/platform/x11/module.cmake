velmorin_module(platform_x11
  PUBLIC base os platform
  PRIVATE keys platform_binding)
