velmorin_module(bridge
  PUBLIC base)
