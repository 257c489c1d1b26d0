velmorin_module(commands
  PUBLIC api audio base bridge config dictation platform
  PRIVATE hotkey keys os platform_binding platform_x11 secrets sounds Boost::url fmt::fmt)
