// The keyboard tap and the Accessibility check over the X display (Xlib, XInput2, XTest).

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "base/log.hpp"
#include "os/accessibility.hpp"
#include "os/key_tap.hpp"
#include "os/x11_errors.hpp"

namespace velmorin::os {

namespace {

constexpr std::string_view kTarget = "velmorin_desktop_lib::os";

// A display with XInput 2.2 and XTest, or why not.
struct InputDisplay {
  Display* display = nullptr;
  int xi_opcode = 0;
};

Result<InputDisplay> open_input_display() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return Error("no X display could be opened");
  keep_errors(d);
  int opcode = 0, event = 0, error = 0;
  int major = 2, minor = 2;
  int ignored = 0;
  const char* missing = nullptr;
  if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error))
    missing = "the X display has no XInput extension";
  else if (XIQueryVersion(d, &major, &minor) != Success || major < 2 ||
           (major == 2 && minor < 2))
    missing = "the X display's XInput is older than 2.2";
  else if (!XTestQueryExtension(d, &ignored, &ignored, &ignored, &ignored))
    missing = "the X display has no XTest extension";
  if (missing) {
    forget_errors(d);
    XCloseDisplay(d);
    return Error(missing);
  }
  return InputDisplay{d, opcode};
}

class XKeyTap final : public KeyTap {
 public:
  explicit XKeyTap(InputDisplay d) : d_(d), root_(DefaultRootWindow(d.display)) {}

  ~XKeyTap() override {
    if (int fd = wake_.load(); fd >= 0) close(fd);
    forget_errors(d_.display);
    XCloseDisplay(d_.display);
  }

  Result<void> select() {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(d_.display, root_, &mask, 1);
    XSync(d_.display, False);
    if (int e = take_error(d_.display))
      return Error(fmt::format("the X server refused raw key events (error {})", e));
    return ok();
  }

  Result<void> attach() override {
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return Error(std::strerror(errno));
    wake_.store(fd);
    return ok();
  }

  void enable() override { (void)select(); }

  void stop() override {
    stopped_.store(true);
    if (int fd = wake_.load(); fd >= 0) {
      std::uint64_t one = 1;
      (void)!write(fd, &one, sizeof one);
    }
  }

  void run(TapHandler& handler) override {
    Display* d = d_.display;
    int wake = wake_.load();
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake, POLLIN, 0}};
    while (!stopped_.load()) {
      while (XPending(d) > 0 && !stopped_.load()) {
        XEvent ev;
        XNextEvent(d, &ev);
        dispatch(ev, handler);
      }
      grab(handler.swallow());
      if (XQLength(d) > 0) continue;
      XFlush(d);
      int n = poll(fds, wake >= 0 ? 2 : 1, static_cast<int>(kSwallowRecheck.count()));
      if (n < 0 && errno != EINTR) break;
      if (fds[0].revents & (POLLERR | POLLHUP)) {
        log::error(kTarget, "the X connection of the keyboard tap was lost");
        break;
      }
    }
    grab(Swallow{});
    XSync(d, False);
  }

 private:
  void dispatch(XEvent& ev, TapHandler& handler) {
    // While a grab of this client is active the server sends it no raw events, only the core
    // events of the grab; the press that starts the grab comes both ways.
    if (ev.type == KeyPress || ev.type == KeyRelease) {
      if (!ev.xkey.send_event) key({ev.type == KeyPress, ev.xkey.keycode, ev.xkey.time}, handler);
      return;
    }
    if (ev.type != GenericEvent || ev.xcookie.extension != d_.xi_opcode) return;
    if (!XGetEventData(d_.display, &ev.xcookie)) return;
    int type = ev.xcookie.evtype;
    if (type == XI_RawKeyPress || type == XI_RawKeyRelease) {
      auto* raw = static_cast<XIRawEvent*>(ev.xcookie.data);
      key({type == XI_RawKeyPress, static_cast<unsigned>(raw->detail), raw->time}, handler);
    }
    XFreeEventData(d_.display, &ev.xcookie);
  }

  struct RawKey {
    bool down = false;
    unsigned keycode = 0;
    Time time = 0;
    friend bool operator==(const RawKey&, const RawKey&) = default;
  };

  void key(RawKey k, TapHandler& handler) {
    if (k == last_) return;
    last_ = k;
    auto event = keys_.transition(mac_code_of_x(k.keycode), k.down);
    if (!event) return;
    (void)handler.on_event(*event);
    grab(handler.swallow());
  }

  // Holds passive grabs of exactly the wanted keys, with any modifiers.
  void grab(const Swallow& want) {
    std::vector<unsigned> keys;
    if (!want.every_key) {
      for (auto code : want.codes)
        if (auto x = x_code_of_mac(code)) keys.push_back(*x);
      std::sort(keys.begin(), keys.end());
      keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    }
    if (want.every_key == every_ && keys == grabbed_) return;
    Display* d = d_.display;
    if (every_) {
      XUngrabKey(d, AnyKey, AnyModifier, root_);
      grabbed_.clear();
    }
    for (auto k : grabbed_)
      if (!std::binary_search(keys.begin(), keys.end(), k))
        XUngrabKey(d, static_cast<int>(k), AnyModifier, root_);
    XSync(d, False);
    (void)take_error(d);
    bool whole = true;
    if (want.every_key) {
      whole = grab_with_any_modifier(AnyKey);
    } else {
      for (auto k : keys)
        if (!std::binary_search(grabbed_.begin(), grabbed_.end(), k))
          whole = grab_with_any_modifier(static_cast<int>(k)) && whole;
    }
    // Asked again at every dictation's start: said once, with what the other program holds.
    if (!whole && !said_refusal_) {
      said_refusal_ = true;
      log::warn(kTarget, "could not grab the keys to swallow: another program holds {}",
                refusal_.empty() ? std::string("some of them") : refusal_);
    }
    every_ = want.every_key;
    grabbed_ = std::move(keys);
  }

  // The server refuses a grab with any modifier whole when another client holds the key with one
  // combination (a window manager's Alt+Escape), so the key is then grabbed combination by
  // combination (and AnyKey key by key), leaving out only what the other client holds. Whether
  // every combination was had.
  bool grab_with_any_modifier(int key) {
    Display* d = d_.display;
    XGrabKey(d, key, AnyModifier, root_, False, GrabModeAsync, GrabModeAsync);
    XSync(d, False);
    if (take_error(d) == 0) return true;
    if (key == AnyKey) {
      int lowest = 0, highest = 0;
      XDisplayKeycodes(d, &lowest, &highest);
      bool whole = true;
      for (int k = lowest; k <= highest; ++k) whole = grab_with_any_modifier(k) && whole;
      return whole;
    }
    // Each refused combination is refused alone; one round trip tells whether any was.
    for (unsigned modifiers = 0; modifiers <= kAllModifiers; ++modifiers)
      XGrabKey(d, key, modifiers, root_, False, GrabModeAsync, GrabModeAsync);
    XSync(d, False);
    if (take_error(d) == 0) return true;
    if (!said_refusal_ && refusal_.empty()) refusal_ = refused_combination(key);
    return false;
  }

  // The first combination of `key` that another client holds, as "Alt+Escape": each asked
  // again alone, a round trip apiece (the ones this client has are granted again).
  std::string refused_combination(int key) {
    Display* d = d_.display;
    for (unsigned modifiers = 0; modifiers <= kAllModifiers; ++modifiers) {
      XGrabKey(d, key, modifiers, root_, False, GrabModeAsync, GrabModeAsync);
      XSync(d, False);
      if (take_error(d) != 0) return combination_name(key, modifiers);
    }
    return {};
  }

  std::string combination_name(int key, unsigned modifiers) const {
    static constexpr const char* kWords[] = {"Shift", "Caps Lock", "Ctrl", "Alt",
                                             "Num Lock", "Mod3", "Super", "Mod5"};
    std::string out;
    for (unsigned bit = 0; bit < 8; ++bit)
      if (modifiers & (1u << bit)) out += std::string(kWords[bit]) + "+";
    KeySym sym = XkbKeycodeToKeysym(d_.display, static_cast<KeyCode>(key), 0, 0);
    const char* name = sym == NoSymbol ? nullptr : XKeysymToString(sym);
    return out + (name ? std::string(name) : fmt::format("key {}", key));
  }

  // Shift, Lock, Control and Mod1 to Mod5.
  static constexpr unsigned kAllModifiers = 0xFF;

  InputDisplay d_;
  Window root_;
  RawKey last_;
  std::atomic<int> wake_{-1};
  std::atomic<bool> stopped_{false};
  KeyState keys_;
  bool every_ = false;
  std::vector<unsigned> grabbed_;  // sorted
  bool said_refusal_ = false;
  std::string refusal_;  // the combination another program holds, once found
};

}  // namespace

Result<std::shared_ptr<KeyTap>> create_key_tap() {
  auto d = VTRY(open_input_display());
  auto tap = std::make_shared<XKeyTap>(d);
  VTRY(tap->select());
  return std::shared_ptr<KeyTap>(std::move(tap));
}

bool accessibility_trusted() {
  auto d = open_input_display();
  if (!d) return false;
  forget_errors(d->display);
  XCloseDisplay(d->display);
  return true;
}

}  // namespace velmorin::os
