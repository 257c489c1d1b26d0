# The tray's watcher speaks D-Bus through GIO.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
target_link_libraries(velmorin-sni-watcher PRIVATE PkgConfig::GIO)
