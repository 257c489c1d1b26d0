velmorin_module(audio
  PUBLIC base
  PRIVATE os fmt::fmt)
