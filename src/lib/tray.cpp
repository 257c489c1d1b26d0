/*
 * Turns the menu tables into a tray item and window shortcuts, both of which send the chosen id to
 * `on_menu`. Their callbacks hold the application weakly, so a click that arrives after it is gone
 * does nothing.
 */
#include "lib/tray.hpp"

#include <utility>

#include "base/log.hpp"
#include "lib/launch.hpp"
#include "lib/menu.hpp"
#include "os/shortcuts.hpp"

namespace velmorin::lib {

namespace {

// Both images are made through the cache folder, so without that folder not even the fallback is
// tried. An empty result is no error: the tray is still built.
std::optional<std::filesystem::path> tray_image(const context::AppContext& context,
                                                std::span<const std::uint8_t> glyph) {
  auto folder = os::cache_dir(context.config.identifier);
  if (!folder) return std::nullopt;
  auto made = os::tray_image_from_glyph(glyph, *folder);
  if (made) return made.take();
  log::error(log::kLib, "could not load the tray icon, falling back: {}", made.error().chain());
  const auto& icon = context.default_icon;
  auto fallback = os::tray_image_from_rgba(icon.width, icon.height, icon.rgba, *folder);
  if (fallback) return fallback.take();
  return std::nullopt;
}

}  // namespace

Result<void> build_tray(const ApplicationHandle& a, const context::AppContext& context,
                        std::span<const std::uint8_t> glyph, TrayFactory make) {
  os::TraySpec spec;
  spec.id = kTrayId;
  spec.title = kTrayTooltip;
  for (const auto& item : tray_menu()) spec.menu.push_back({item.id, item.text});
  spec.icon = tray_image(context, glyph);
  // The application's parts receive the tray below, so a strong handle in its click callback could
  // form an ownership cycle.
  std::weak_ptr<const Application> weak = a;
  spec.on_click = [weak](std::string_view id) {
    if (auto app = weak.lock()) on_menu(app, id);
  };
  auto tray = make(std::move(spec));
  if (!tray) return std::move(tray).error().context("building the tray icon");
  // The id must match the `tray_menu` entry, because the update flow sets that item's text by it.
  a->parts->adopt_tray_item(*tray, "update");
  return ok();
}

void install_app_menu(const ApplicationHandle& a) {
  std::vector<os::Shortcut> shortcuts;
  // The separator and "dictate" have no accelerator and are dropped, which leaves three shortcuts.
  for (const auto& item : app_menu_items())
    if (item.accelerator) shortcuts.push_back({*item.accelerator, item.id});
  std::weak_ptr<const Application> weak = a;
  auto r = os::attach_shortcuts({std::string(ui::kMain), std::string(ui::kWebapp)}, shortcuts,
                                [weak](std::string_view id) {
    if (auto app = weak.lock()) on_menu(app, id);
  });
  // This function runs again whenever a window is shown, so the flag keeps a lasting failure to
  // one warning. It is set only on failure, so earlier successes do not use it up.
  static bool warned = false;
  if (!r && !std::exchange(warned, true))
    log::warn(log::kLib, "could not extend the app menu: {}", r.error().chain());
}

}  // namespace velmorin::lib
