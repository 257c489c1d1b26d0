#include "support/window_manager.hpp"

#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

namespace velmorin::test {

namespace {

// Whether a window manager has announced itself on the root window.
bool wm_running() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  bool found = false;
  if (!xcb_connection_has_error(c)) {
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const char* name = "_NET_SUPPORTING_WM_CHECK";
    auto* atom = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    if (atom && atom->atom != XCB_ATOM_NONE) {
      auto* prop = xcb_get_property_reply(
          c, xcb_get_property(c, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
      // A window manager that has gone leaves the property behind: its check window must
      // still exist and point to itself.
      if (prop && xcb_get_property_value_length(prop) == 4) {
        xcb_window_t check = *static_cast<xcb_window_t*>(xcb_get_property_value(prop));
        auto* own = xcb_get_property_reply(
            c, xcb_get_property(c, 0, check, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
        found = own && xcb_get_property_value_length(own) == 4 &&
                *static_cast<xcb_window_t*>(xcb_get_property_value(own)) == check;
        std::free(own);
      }
      std::free(prop);
    }
    std::free(atom);
  }
  xcb_disconnect(c);
  return found;
}

// Whether a window manager takes new windows: one that has only just announced itself may
// still lose a map request. A probe window is mapped (again, while it is not taken) until the
// window manager frames it.
bool wm_takes_windows() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return false;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_window_t probe = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, probe, screen->root, 0, 0, 10, 10, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
  bool framed = false;
  for (int attempt = 0; attempt < 50 && !framed; ++attempt) {
    xcb_map_window(c, probe);
    xcb_flush(c);
    for (int i = 0; i < 10 && !framed; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, probe), nullptr);
      framed = tree && tree->parent != screen->root;
      std::free(tree);
    }
    if (!framed) xcb_unmap_window(c, probe);
  }
  xcb_destroy_window(c, probe);
  xcb_disconnect(c);
  return framed;
}

}  // namespace

Result<std::unique_ptr<WindowManager>> WindowManager::start() {
  auto wm = std::make_unique<WindowManager>();
  if (wm_running()) return wm;
  auto openbox = Program::start("/usr/bin/openbox", {"--sm-disable"});
  if (!openbox) return std::move(openbox).error();
  wm->openbox_.emplace(std::move(openbox.value()));
  if (!eventually(wm_running)) return Error("openbox did not take the X server");
  if (!wm_takes_windows()) return Error("openbox does not take windows");
  return wm;
}

}  // namespace velmorin::test
