velmorin_module(ui
  PUBLIC base config os)
