velmorin_module(lib
  PUBLIC autostart commands context dictation hotkey os ui
  PRIVATE api assets base config os_gtk overlay paste platform_binding platform_x11 selfupdate
  update webapp fmt::fmt)

# The tray's glyph becomes constant data of the program.
set(VELMORIN_TRAY_ICON ${CMAKE_CURRENT_LIST_DIR}/tray_icon.png)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VELMORIN_TRAY_ICON})
file(READ ${VELMORIN_TRAY_ICON} velmorin_tray_hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," velmorin_tray_bytes "${velmorin_tray_hex}")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/generated/tray_icon_data.cpp CONTENT
"// Generated from src/lib/tray_icon.png.
#include \"lib/tray_icon.hpp\"

namespace velmorin::lib {
namespace {
constexpr std::uint8_t kBytes[] = {${velmorin_tray_bytes}};
}
std::span<const std::uint8_t> tray_icon_png() { return kBytes; }
}  // namespace velmorin::lib
")
target_sources(lib PRIVATE ${PROJECT_BINARY_DIR}/generated/tray_icon_data.cpp)
