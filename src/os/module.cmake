# The platform's services. The X11, AT-SPI (over GIO's D-Bus), PulseAudio and libsecret pieces
# make up `os`; the GTK, WebKitGTK and AppIndicator pieces are the files named *_gtk.cpp / *_gtk.hpp here, the module
# `os_gtk`: only the start-up code and the program use it, so no other module sees GTK.
velmorin_module(os
  PUBLIC base bridge
  PRIVATE keys fmt::fmt PkgConfig::X11 PkgConfig::XCB PkgConfig::ATSPI PkgConfig::GIO PkgConfig::PULSE
    PkgConfig::SECRET)
velmorin_module(os_gtk
  PUBLIC os PkgConfig::GTK PkgConfig::WEBKIT PkgConfig::APPINDICATOR
  PRIVATE assets bridge context fmt::fmt)
