velmorin_module(platform_binding
  PUBLIC base
  PRIVATE keys os)
