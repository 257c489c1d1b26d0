// The tray icon with its menu. On this desktop it is a StatusNotifier item (an AppIndicator)
// with a menu of plain items; the indicator has no tooltip, so the tooltip's text becomes its
// title, and it takes its image from a file, which is written once to the cache folder.
//
// Thread rule: `create_tray` and every call on a `Tray` run on the GTK main thread; clicks are
// delivered there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace velmorin::os {

struct TrayEntry {
  std::string id;  // empty: a separator
  std::string text;
};

struct TraySpec {
  std::string id;
  std::string title;
  std::optional<std::filesystem::path> icon;  // none: the item has no image
  std::vector<TrayEntry> menu;
  // Called once per click with the item's id.
  std::function<void(std::string_view)> on_click;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Changes the text of the item with that id.
  virtual void set_text(std::string_view id, std::string text) = 0;
};

// Builds the item and shows it while a tray host runs; without one start-up goes on and the
// log says so once. The item lives until the process ends.
Result<std::shared_ptr<Tray>> create_tray(TraySpec spec);

// The per-application cache folder: $XDG_CACHE_HOME (when absolute), else ~/.cache, then the
// identifier.
std::optional<std::filesystem::path> cache_dir(std::string_view identifier);

// The tray image file made from a monochrome glyph (black on transparent): given a light rim
// so that it shows on dark panels as well as light ones. Written into `folder` unless it is
// there already. Fails when `png` cannot be decoded.
Result<std::filesystem::path> tray_image_from_glyph(std::span<const std::uint8_t> png,
                                                    const std::filesystem::path& folder);
// The same from straight RGBA pixels (the window icon), used as they are.
Result<std::filesystem::path> tray_image_from_rgba(unsigned width, unsigned height,
                                                   std::span<const std::uint8_t> rgba,
                                                   const std::filesystem::path& folder);

}  // namespace velmorin::os
