// The application in front over EWMH, on an X connection of its own (XCB: its errors come
// back as values, never through the process-wide Xlib error handler).

#include <sys/stat.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

#include "os/front_app.hpp"
#include "os/x11_xcb.hpp"

namespace velmorin::os {

namespace {

std::optional<std::string> process_name(std::int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (!in || !std::getline(in, name) || name.empty()) return std::nullopt;
  return name;
}

bool running(std::int64_t pid) {
  if (pid <= 0) return false;
  struct stat st {};
  return stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0;
}

class XFrontApps final : public FrontApps {
 public:
  ~XFrontApps() override {
    if (c_) xcb_disconnect(c_);
  }

  std::int64_t front_pid() override {
    std::lock_guard lock(m_);
    if (!connect()) return 0;
    auto active = window_property(root_, atoms_.active, XCB_ATOM_WINDOW);
    if (!active || *active == XCB_WINDOW_NONE) return 0;
    auto pid = pid_of(*active);
    if (!pid) return 0;
    remembered_[*pid] = *active;
    return *pid;
  }

  std::optional<AppInfo> app(std::int64_t pid) override {
    if (!running(pid)) return std::nullopt;
    AppInfo info{process_name(pid), std::nullopt};
    std::lock_guard lock(m_);
    if (connect())
      if (auto w = window_of(pid)) info.klass = window_class(*w);
    return info;
  }

  Activation activate(std::int64_t pid) override {
    if (!running(pid)) return Activation::NotRunning;
    std::lock_guard lock(m_);
    if (!connect()) return Activation::Refused;
    auto w = window_of(pid);
    if (!w) return Activation::Refused;
    xcb_window_t current = window_property(root_, atoms_.active, XCB_ATOM_WINDOW).value_or(XCB_WINDOW_NONE);
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = *w;
    ev.type = atoms_.active;
    ev.data.data32[0] = kSourcePager;
    // A real time, not "now": a focus request that the other application sends later with an
    // older time (a toolkit answering the window manager's earlier hand-over) is then refused
    // by the server, and cannot take the focus back from the window brought forward.
    ev.data.data32[1] = server_time();
    ev.data.data32[2] = current;
    auto cookie = xcb_send_event_checked(
        c_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
        reinterpret_cast<const char*>(&ev));
    Freed<xcb_generic_error_t> err{xcb_request_check(c_, cookie)};
    return err ? Activation::Refused : Activation::Sent;
  }

 private:
  struct Atoms {
    xcb_atom_t active = XCB_ATOM_NONE, pid = XCB_ATOM_NONE, clients = XCB_ATOM_NONE, stamp = XCB_ATOM_NONE;
  };

  bool connect() {
    if (c_ && !xcb_connection_has_error(c_)) return true;
    if (c_) xcb_disconnect(c_);
    remembered_.clear();
    stamp_window_ = XCB_WINDOW_NONE;
    int screen_no = 0;
    c_ = xcb_connect(nullptr, &screen_no);
    if (xcb_connection_has_error(c_)) return false;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c_));
    for (int i = 0; i < screen_no && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return false;
    root_ = it.data->root;
    atoms_.active = atom("_NET_ACTIVE_WINDOW");
    atoms_.pid = atom("_NET_WM_PID");
    atoms_.clients = atom("_NET_CLIENT_LIST");
    atoms_.stamp = atom("_VELMORIN_TIMESTAMP");
    return true;
  }

  // The server's time now: the time of a change to a property of a window of our own.
  xcb_timestamp_t server_time() {
    if (stamp_window_ == XCB_WINDOW_NONE) {
      stamp_window_ = xcb_generate_id(c_);
      const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
      xcb_create_window(c_, 0, stamp_window_, root_, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                        XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
    }
    xcb_change_property(c_, XCB_PROP_MODE_APPEND, stamp_window_, atoms_.stamp, XCB_ATOM_STRING, 8, 0, nullptr);
    xcb_flush(c_);
    // Nothing else sends this connection events: only that window asks for any.
    while (Freed<xcb_generic_event_t> ev{xcb_wait_for_event(c_)}) {
      if ((ev->response_type & 0x7F) == XCB_PROPERTY_NOTIFY)
        return reinterpret_cast<xcb_property_notify_event_t*>(ev.r)->time;
    }
    return XCB_CURRENT_TIME;
  }

  xcb_atom_t atom(const char* name) {
    auto cookie = xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    Freed<xcb_intern_atom_reply_t> r{xcb_intern_atom_reply(c_, cookie, nullptr)};
    return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
  }

  // The 32-bit values of a property; nothing when the window or the property is missing.
  std::optional<std::vector<std::uint32_t>> values(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
    auto cookie = xcb_get_property(c_, 0, w, prop, type, 0, 4096);
    Freed<xcb_get_property_reply_t> r{xcb_get_property_reply(c_, cookie, nullptr)};
    if (!r || r->format != 32 || r->type != type) return std::nullopt;
    auto* data = static_cast<std::uint32_t*>(xcb_get_property_value(r.r));
    int n = xcb_get_property_value_length(r.r) / 4;
    return std::vector<std::uint32_t>(data, data + n);
  }

  std::optional<xcb_window_t> window_property(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
    auto v = values(w, prop, type);
    if (!v || v->empty()) return std::nullopt;
    return (*v)[0];
  }

  std::optional<std::int64_t> pid_of(xcb_window_t w) {
    auto v = window_property(w, atoms_.pid, XCB_ATOM_CARDINAL);
    if (!v || *v == 0) return std::nullopt;
    return static_cast<std::int64_t>(*v);
  }

  // The window remembered for `pid` while it is still that pid's, else a managed window of it.
  std::optional<xcb_window_t> window_of(std::int64_t pid) {
    if (auto it = remembered_.find(pid); it != remembered_.end()) {
      if (pid_of(it->second) == pid) return it->second;
      remembered_.erase(it);
    }
    auto clients = values(root_, atoms_.clients, XCB_ATOM_WINDOW);
    if (!clients) return std::nullopt;
    for (auto it = clients->rbegin(); it != clients->rend(); ++it)
      if (pid_of(*it) == pid) return *it;
    return std::nullopt;
  }

  std::optional<std::string> window_class(xcb_window_t w) {
    auto cookie = xcb_get_property(c_, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256);
    Freed<xcb_get_property_reply_t> r{xcb_get_property_reply(c_, cookie, nullptr)};
    if (!r || r->format != 8) return std::nullopt;
    return class_of_wm_class(std::string_view(static_cast<const char*>(xcb_get_property_value(r.r)),
                                              static_cast<std::size_t>(xcb_get_property_value_length(r.r))));
  }

  std::mutex m_;
  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = XCB_WINDOW_NONE;
  xcb_window_t stamp_window_ = XCB_WINDOW_NONE;
  Atoms atoms_;
  std::map<std::int64_t, xcb_window_t> remembered_;
};

}  // namespace

std::shared_ptr<FrontApps> create_front_apps() { return std::make_shared<XFrontApps>(); }

}  // namespace velmorin::os
