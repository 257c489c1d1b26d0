/*
 * Checks an address's scheme, asks GIO for the desktop's default application for it and starts
 * that application with the address, turning a failure of each step into an Error.
 */
#include "os/browser.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <fmt/format.h>

#include "os/process.hpp"

// GLib's casting macros are C casts.
#pragma GCC diagnostic ignored "-Wold-style-cast"

namespace velmorin::os {

namespace {

// Runs in the new process between fork and exec, so this process's own umask is untouched.
void child_setup(gpointer) { give_started_umask(); }

}  // namespace

Result<void> open_in_browser(const std::string& url) {
  char* scheme = g_uri_parse_scheme(url.c_str());
  const std::string name = scheme ? scheme : "";
  g_free(scheme);
  if (name != "http" && name != "https") return Error("only web addresses open in the browser");
  GAppInfo* app = g_app_info_get_default_for_uri_scheme(name.c_str());
  if (!app) return Error(fmt::format("no browser is set for {} addresses", name));
  // A one-node list on the stack is enough, since both launch calls return before it goes out of
  // scope.
  GList uris{const_cast<char*>(url.c_str()), nullptr, nullptr};
  GError* error = nullptr;
  // A browser first started from here would keep our umask for every download it saves.
  const gboolean started =
      G_IS_DESKTOP_APP_INFO(app)
          ? g_desktop_app_info_launch_uris_as_manager(G_DESKTOP_APP_INFO(app), &uris, nullptr,
                                                      G_SPAWN_SEARCH_PATH, child_setup, nullptr,
                                                      nullptr, nullptr, &error)
          : g_app_info_launch_uris(app, &uris, nullptr, &error);
  g_object_unref(app);
  if (started) return ok();
  // Copied because the text belongs to the error freed on the next line.
  std::string why = error ? error->message : "it did not start";
  if (error) g_error_free(error);
  return Error(fmt::format("the browser could not start: {}", why));
}

}  // namespace velmorin::os
