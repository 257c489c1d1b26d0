/*
 * Reads which window is active and which has the X input focus, and can later give the keyboard
 * back to that pair or to a single window. The four functions share one XCB connection, opened on
 * first use and reopened after it breaks. Each holds its mutex throughout, because connect() may
 * replace the connection and its root and atom. Failures stay silent: readers return zeros or
 * false, setters do nothing.
 */
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "os/keyboard_holder.hpp"
#include "os/x11_xcb.hpp"

namespace velmorin::os {

namespace {

struct Connection {
  std::mutex m;
  xcb_connection_t* c = nullptr;
  xcb_window_t root = XCB_WINDOW_NONE;
  xcb_atom_t active = XCB_ATOM_NONE;

  bool connect() {
    if (c && !xcb_connection_has_error(c)) return true;
    // xcb_connect returns an object even when it fails, so a broken one must be freed before the
    // next try.
    if (c) xcb_disconnect(c);
    int screen_no = 0;
    c = xcb_connect(nullptr, &screen_no);
    if (xcb_connection_has_error(c)) return false;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_no && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return false;
    root = it.data->root;
    const char* name = "_NET_ACTIVE_WINDOW";
    Freed<xcb_intern_atom_reply_t> a{xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr)};
    active = a ? a->atom : xcb_atom_t{XCB_ATOM_NONE};
    return true;
  }

  std::uint32_t active_window() {
    Freed<xcb_get_property_reply_t> r{xcb_get_property_reply(
        c, xcb_get_property(c, 0, root, active, XCB_ATOM_WINDOW, 0, 1), nullptr)};
    // A missing property comes back with format 0 and so counts as no active window.
    if (!r || r->format != 32 || xcb_get_property_value_length(r.r) != 4) return 0;
    return *static_cast<std::uint32_t*>(xcb_get_property_value(r.r));
  }

  std::uint32_t focus() {
    Freed<xcb_get_input_focus_reply_t> r{xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)};
    return r ? r->focus : 0;
  }
};

Connection& connection() {
  static auto* c = new Connection();
  return *c;
}

}  // namespace

KeyboardHolder keyboard_holder() {
  auto& x = connection();
  std::lock_guard lock(x.m);
  if (!x.connect()) return {};
  return {x.active_window(), x.focus()};
}

bool focus_within(std::uint32_t window) {
  auto& x = connection();
  std::lock_guard lock(x.m);
  if (!x.connect() || window == 0) return false;
  // Climbs from the focus through its parents, since a toolkit may focus a nested child. 0 (none)
  // and 1 (pointer root) are not windows, and reaching the root means no match.
  for (xcb_window_t w = x.focus(); w > 1 && w != x.root;) {
    if (w == window) return true;
    Freed<xcb_query_tree_reply_t> t{xcb_query_tree_reply(x.c, xcb_query_tree(x.c, w), nullptr)};
    if (!t) return false;
    w = t->parent;
  }
  return false;
}

void focus_window(std::uint32_t window) {
  auto& x = connection();
  std::lock_guard lock(x.m);
  if (!x.connect() || window == 0) return;
  Freed<xcb_generic_error_t> err{xcb_request_check(
      x.c, xcb_set_input_focus_checked(x.c, XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME))};
}

void give_keyboard_to(const KeyboardHolder& holder) {
  auto& x = connection();
  std::lock_guard lock(x.m);
  if (!x.connect()) return;
  // An active window is asked for through the window manager; the raw focus is set only when none
  // was recorded.
  if (holder.active != 0) {
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = holder.active;
    ev.type = x.active;
    ev.data.data32[0] = kSourcePager;
    ev.data.data32[1] = XCB_CURRENT_TIME;
    ev.data.data32[2] = XCB_WINDOW_NONE;
    // The check flushes the request and waits for the server; its error is dropped.
    Freed<xcb_generic_error_t> err{xcb_request_check(
        x.c, xcb_send_event_checked(x.c, 0, x.root,
                                    XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT |
                                        XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                                    reinterpret_cast<const char*>(&ev)))};
    return;
  }
  if (holder.focus == 0) return;
  // A recorded focus of 1, pointer root, is valid here too.
  Freed<xcb_generic_error_t> err{xcb_request_check(
      x.c, xcb_set_input_focus_checked(x.c, XCB_INPUT_FOCUS_POINTER_ROOT, holder.focus,
                                       XCB_CURRENT_TIME))};
}

}  // namespace velmorin::os
