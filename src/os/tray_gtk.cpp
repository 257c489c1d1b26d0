// The tray on GTK 3 and Ayatana AppIndicator.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator-enum-types.h>
#include <libayatana-appindicator/app-indicator.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "os/paths.hpp"
#include "os/tray.hpp"

namespace velmorin::os {

namespace {

constexpr int kRim = 2;  // pixels of light rim around the glyph
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

struct GObjectUnref {
  void operator()(void* p) const { g_object_unref(p); }
};
using PixbufPtr = std::unique_ptr<GdkPixbuf, GObjectUnref>;

// Hashes the source bytes for the cache file's name, so that a changed image gets a new file
// instead of the old one.
std::uint64_t fnv1a(std::span<const std::uint8_t> bytes) {
  std::uint64_t h = 1469598103934665603ull;
  for (auto b : bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}

// An existing file is returned without reading it, so the name has to identify the content.
// Whoever changes how an image is drawn must change the name too, or the old file stays in use.
Result<std::filesystem::path> save_once(GdkPixbuf* pixbuf, const std::filesystem::path& folder,
                                        const std::string& name) {
  auto target = folder / name;
  std::error_code ec;
  if (std::filesystem::exists(target, ec)) return target;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Error(ec.message()).context("creating the cache folder");
  gchar* buf = nullptr;
  gsize size = 0;
  GError* err = nullptr;
  if (!gdk_pixbuf_save_to_buffer(pixbuf, &buf, &size, "png", &err, nullptr)) {
    Error e(err ? err->message : "could not encode the tray image");
    if (err) g_error_free(err);
    return e;
  }
  // The buffer is freed before the result is looked at, so that success and failure both release
  // it.
  auto written = file::write_whole(target, std::string_view(buf, size), 0644);
  g_free(buf);
  if (!written) return std::move(written).error().context("writing the tray image");
  return target;
}

// Where no StatusNotifier host runs, the tray library shows an XEmbed icon of GTK's. Its own
// fallback names the icon just after making it, and GTK names an icon only by making its window
// anew: the tray sees the icon go and come back, and GTK, which loses count of the resize still
// in flight on the first window, thaws the second once more than it froze it (a Gdk-CRITICAL at
// every start beside a tray that sizes its icons). Ours makes the same icon and leaves it the
// program's own name.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS  // the XEmbed icon is GTK's deprecated status icon
void pop_up_menu(GtkStatusIcon* icon, guint button, guint32 time, gpointer indicator) {
  // The indicator's own menu is shown, so the fallback icon offers the same items and the same
  // click handlers as the StatusNotifier item.
  GtkMenu* menu = app_indicator_get_menu(static_cast<AppIndicator*>(indicator));
  if (!menu) return;
  gtk_menu_popup(menu, nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
}

// The "activate" signal carries neither button nor time, so the primary button and the current
// event's time stand in for them.
void on_icon_activate(GtkStatusIcon* icon, gpointer indicator) {
  pop_up_menu(icon, 1, gtk_get_current_event_time(), indicator);
}

GtkStatusIcon* xembed_icon(AppIndicator* indicator) {
  // The indicator has one icon string for two uses: an absolute path is loaded as a file, any
  // other non-empty text is looked up as a theme icon name.
  const gchar* image = app_indicator_get_icon(indicator);
  GtkStatusIcon* icon = gtk_status_icon_new();
  if (image && g_path_is_absolute(image))
    gtk_status_icon_set_from_file(icon, image);
  else if (image && *image)
    gtk_status_icon_set_from_icon_name(icon, image);
  gtk_status_icon_set_title(icon, app_indicator_get_title(indicator));
  g_signal_connect(icon, "activate", G_CALLBACK(on_icon_activate), indicator);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(pop_up_menu), indicator);
  return icon;
}
G_GNUC_END_IGNORE_DEPRECATIONS

// The library's own unfallback hides and frees the icon when a StatusNotifier host comes.
GType tray_indicator_type() {
  // GObject type names are unique in a process, so the static keeps the registration to a single
  // run. The subclass adds no fields, hence the parent's class and instance sizes.
  static const GType type = g_type_register_static_simple(
      APP_INDICATOR_TYPE, "VelmorinTrayIndicator", sizeof(AppIndicatorClass),
      [](gpointer klass, gpointer) {
        // Only this slot is replaced. GObject has already copied the parent's class into this one,
        // so every other method stays the library's.
        static_cast<AppIndicatorClass*>(klass)->fallback = xembed_icon;
      },
      sizeof(AppIndicator), nullptr, GTypeFlags(0));
  return type;
}

AppIndicator* new_indicator(const std::string& id, const std::string& icon) {
  auto* categories =
      static_cast<GEnumClass*>(g_type_class_ref(APP_INDICATOR_TYPE_INDICATOR_CATEGORY));
  // The "category" property takes the value's short name as a string, not the enum number, so it
  // is looked up in the enum class, which is held until the object is made.
  const GEnumValue* category =
      g_enum_get_value(categories, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  // The object is made through g_object_new because app_indicator_new would create the library's
  // base type, whose fallback is not ours.
  auto* indicator = static_cast<AppIndicator*>(
      g_object_new(tray_indicator_type(), "id", id.c_str(), "category",
                   category ? category->value_nick : nullptr, "icon-name", icon.c_str(), nullptr));
  g_type_class_unref(categories);
  return indicator;
}

// Owns the menu and the indicator. `build` is called once after construction; from then on the
// menu items point back to this object without holding a reference, so it must outlive them, which
// `create_tray` sees to.
class IndicatorTray final : public Tray {
 public:
  explicit IndicatorTray(TraySpec spec) : spec_(std::move(spec)) {}

  Result<void> build() {
    menu_ = GTK_MENU(gtk_menu_new());
    // A new menu has a floating reference; sinking it gives the tray a reference of its own,
    // independent of the one the indicator takes.
    g_object_ref_sink(menu_);
    for (const auto& entry : spec_.menu) {
      GtkWidget* w = entry.id.empty() ? gtk_separator_menu_item_new()
                                      : gtk_menu_item_new_with_label(entry.text.c_str());
      if (!w) return Error("could not create a tray menu item");
      if (!entry.id.empty()) {
        // If two entries share an id, the map keeps the later one: clicks on both are reported,
        // but `set_text` reaches only the last.
        items_[entry.id] = GTK_MENU_ITEM(w);
        // The handler gets its own copy of the id, freed when the signal connection goes away.
        // Because the signal's data slot is taken by it, the tray pointer travels on the widget
        // instead.
        auto* id = g_strdup(entry.id.c_str());
        g_signal_connect_data(w, "activate", G_CALLBACK(&IndicatorTray::on_activate), id,
                              [](gpointer p, GClosure*) { g_free(p); }, GConnectFlags(0));
        g_object_set_data(G_OBJECT(w), "velmorin-tray", this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
    }
    gtk_widget_show_all(GTK_WIDGET(menu_));

    std::string icon = spec_.icon ? spec_.icon->string() : std::string();
    indicator_ = new_indicator(spec_.id, icon);
    if (!indicator_) return Error("could not create the tray item");
    app_indicator_set_title(indicator_, spec_.title.c_str());
    app_indicator_set_menu(indicator_, menu_);
    // Title and menu are set before the status turns active, so the item is complete when it first
    // shows.
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);

    // Only the name-vanished callback is given. GLib also calls it when the name has no owner at
    // the start, so a missing watcher is noticed without a separate check. It runs later from the
    // main loop, not inside this call.
    watch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
                              nullptr, &IndicatorTray::on_no_host, nullptr, nullptr);
    return ok();
  }

  // An id that is not in the menu is ignored.
  void set_text(std::string_view id, std::string text) override {
    auto it = items_.find(std::string(id));
    if (it != items_.end()) gtk_menu_item_set_label(it->second, text.c_str());
  }

 private:
  static void on_activate(GtkMenuItem* item, gpointer id) {
    auto* self = static_cast<IndicatorTray*>(g_object_get_data(G_OBJECT(item), "velmorin-tray"));
    if (self && self->spec_.on_click) self->spec_.on_click(static_cast<const char*>(id));
  }

  static void on_no_host(GDBusConnection*, const gchar*, gpointer) {
    // Without a StatusNotifier watcher the item falls back to an XEmbed tray icon, which a
    // system tray of the screen shows.
    if (xembed_tray_running()) return;
    // The watcher can vanish more than once, for instance when a panel restarts; the flag keeps
    // the warning to one per process.
    static std::atomic<bool> said{false};
    if (!said.exchange(true))
      log::warn(log::kLib, "no tray host is running: the tray icon shows once one starts");
  }

  static bool xembed_tray_running() {
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    // A tray on X11 announces itself by owning a selection named after its screen,
    // "_NET_SYSTEM_TRAY_S0" for screen 0. With no owner there is no tray to dock into.
    const std::string name = fmt::format("_NET_SYSTEM_TRAY_S{}", DefaultScreen(x));
    return XGetSelectionOwner(x, XInternAtom(x, name.c_str(), False)) != None;
#else
    return false;
#endif
  }

  TraySpec spec_;
  GtkMenu* menu_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  guint watch_ = 0;
  std::map<std::string, GtkMenuItem*> items_;
};

}  // namespace

Result<std::shared_ptr<Tray>> create_tray(TraySpec spec) {
  auto tray = std::make_shared<IndicatorTray>(std::move(spec));
  VTRY(tray->build());
  // The item lives until the process ends, whoever else lets go of it.
  static auto* alive = new std::vector<std::shared_ptr<Tray>>();
  // The vector is allocated and never deleted, so no tray destructor runs at exit either.
  alive->push_back(tray);
  return std::shared_ptr<Tray>(tray);
}

std::optional<std::filesystem::path> cache_dir(std::string_view identifier) {
  auto cache = xdg_base("XDG_CACHE_HOME", ".cache");
  if (!cache) return std::nullopt;
  // The identifier must be a relative name: joining an absolute path would replace the cache
  // folder.
  return *cache / identifier;
}

// Only the glyph's alpha counts: its shape is redrawn in black over a white copy grown by kRim
// pixels, whatever colour it had.
Result<std::filesystem::path> tray_image_from_glyph(std::span<const std::uint8_t> png,
                                                    const std::filesystem::path& folder) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return Error("no PNG decoder");
  GError* err = nullptr;
  // Closing is part of decoding: data that ends too early may be reported only there.
  bool decoded = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &err) &&
                 gdk_pixbuf_loader_close(loader, &err);
  if (!decoded) {
    Error e(err ? err->message : "the tray image is not a PNG");
    if (err) g_error_free(err);
    g_object_unref(loader);
    return e;
  }
  // The pixbuf belongs to the loader, so the loader is released only after the last pixel has been
  // read.
  GdkPixbuf* glyph = gdk_pixbuf_loader_get_pixbuf(loader);
  if (!glyph || gdk_pixbuf_get_n_channels(glyph) != 4 || !gdk_pixbuf_get_has_alpha(glyph)) {
    g_object_unref(loader);
    return Error("the tray image has no transparency");
  }
  const int w = gdk_pixbuf_get_width(glyph), h = gdk_pixbuf_get_height(glyph);
  const int in_stride = gdk_pixbuf_get_rowstride(glyph);
  const guchar* in = gdk_pixbuf_read_pixels(glyph);
  PixbufPtr out(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, w, h));
  const int out_stride = gdk_pixbuf_get_rowstride(out.get());
  guchar* px = gdk_pixbuf_get_pixels(out.get());
  // Alpha is the fourth byte of a pixel. Rows are addressed by stride because they may be padded,
  // and the two images' strides can differ.
  auto alpha = [&](int x, int y) { return int(in[y * in_stride + x * 4 + 3]); };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Starting from the pixel's own alpha keeps rim at or above g, so the grey below cannot go
      // negative. With rim 255, g 255 gives black, g 0 gives white and g 128 gives 127.
      int g = alpha(x, y), rim = g;
      // Takes the strongest alpha within a disc of radius 2, which is 13 pixels: offset (1,1)
      // counts, (2,1) does not, as 4 + 1 exceeds 4. The image is not enlarged, so a glyph that
      // touches the edge has its rim cut off there.
      for (int dy = -kRim; dy <= kRim; ++dy)
        for (int dx = -kRim; dx <= kRim; ++dx) {
          int nx = x + dx, ny = y + dy;
          if (nx >= 0 && ny >= 0 && nx < w && ny < h && dx * dx + dy * dy <= kRim * kRim)
            rim = std::max(rim, alpha(nx, ny));
        }
      // Black glyph over a white rim: the glyph shows on light panels, its rim on dark ones.
      guchar grey = rim ? static_cast<guchar>(255 * (rim - g) / rim) : 0;
      guchar* o = px + y * out_stride + x * 4;
      o[0] = o[1] = o[2] = grey;
      o[3] = static_cast<guchar>(rim);
    }
  }
  g_object_unref(loader);
  // The hash covers the PNG as given, not the drawn result: after a change to the rim, the file
  // written earlier would still be found.
  return save_once(out.get(), folder, fmt::format("tray-{:016x}.png", fnv1a(png)));
}

Result<std::filesystem::path> tray_image_from_rgba(unsigned width, unsigned height,
                                                   std::span<const std::uint8_t> rgba,
                                                   const std::filesystem::path& folder) {
  // The product is widened to size_t first, since width times height could wrap in 32 bits.
  // Surplus bytes are accepted, though they do enter the hash.
  if (width == 0 || height == 0 || rgba.size() < std::size_t(width) * height * 4)
    return Error("the window icon has no pixels");
  // The pixbuf borrows the caller's pixels without copying or freeing them, which works because it
  // is saved and dropped before this function returns.
  PixbufPtr pixbuf(gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                            static_cast<int>(width), static_cast<int>(height),
                                            static_cast<int>(width * 4), nullptr, nullptr));
  return save_once(pixbuf.get(), folder, fmt::format("tray-window-{:016x}.png", fnv1a(rgba)));
}

}  // namespace velmorin::os
