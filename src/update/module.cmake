velmorin_module(update
  PUBLIC base dictation selfupdate
  PRIVATE config fmt::fmt)
