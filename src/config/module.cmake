velmorin_module(config
  PUBLIC base
  PRIVATE keys os fmt::fmt)
