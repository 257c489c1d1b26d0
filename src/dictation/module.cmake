velmorin_module(dictation
  PUBLIC api audio base config hotkey platform sounds stream
  PRIVATE platform_binding secrets wav fmt::fmt)
