velmorin_module(autostart
  PUBLIC dictation os
  PRIVATE base config)
