velmorin_module(update
  PUBLIC base dictation selfupdate
  PRIVATE bridge config fmt::fmt)
