# The tray's watcher speaks D-Bus through GIO.
target_link_libraries(velmorin-sni-watcher PRIVATE PkgConfig::GIO)
