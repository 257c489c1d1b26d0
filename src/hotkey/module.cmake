velmorin_module(hotkey
  PUBLIC base)
