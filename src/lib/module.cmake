velmorin_module(lib
  PUBLIC dictation hotkey os
  PRIVATE base overlay platform_binding platform_x11)
