velmorin_module(bridge
  PUBLIC base
  PRIVATE context fmt::fmt)
