velmorin_module(wav
  PUBLIC base)
