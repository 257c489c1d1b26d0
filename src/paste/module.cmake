velmorin_module(paste
  PUBLIC base dictation os platform platform_x11
  PRIVATE fmt::fmt)
