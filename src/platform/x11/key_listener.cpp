/*
 * Turns the events of a keyboard tap into hotkey edges and decides which of them are withheld from
 * the front application. run_listener owns the tap on its own thread; events enter at
 * TapCallback::on_event, which sends key and modifier events on to key or flags_changed, and these
 * ask the shared binding state through classify before reporting an edge. TARGET, CAPTURING and
 * HELD are read afresh for each decision, so a rebinding or a recording takes effect without
 * restarting the tap.
 */
#include "platform/x11/key_listener.hpp"

#include <algorithm>
#include <memory>

#include "base/log.hpp"
#include "base/thread.hpp"
#include "keys/keys.hpp"
#include "platform/binding/binding.hpp"

namespace velmorin::platform::x11 {

namespace {

constexpr std::string_view kTarget = "velmorin_desktop_lib::platform::macos";

// The tap made on this thread, so its own callback can enable it again.
thread_local std::shared_ptr<os::KeyTap> TAP;

using os::TapVerdict;

bool named_fn(const keys::Key* key) { return key && key->name == keys::kFnName; }

bool target_is_fn() { return named_fn(keys::find_code(binding::TARGET.load())); }

std::uint8_t own_bit_of(std::uint32_t code) {
  const keys::Key* key = keys::find_code(code);
  return key ? keys::modifier_bit_of(key->name) : 0;
}

binding::KeyVerdict classify(std::uint32_t code, std::uint64_t flags, bool down) {
  auto event = binding::KeyEvent::make(code, modifier_mask_of(flags), own_bit_of(code), down);
  return binding::classify(event, binding::kEscape);
}

// TAP is filled before run, because re_enable_tap can reach the tap only through it while events
// are being delivered. A failure is logged and ends the listener, as nobody waits for a result.
void run_listener(KeyListener listener, os::KeyTapFactory make_tap) {
  auto tap = make_tap();
  if (!tap) {
    log::error(kTarget, "could not install the keyboard tap — Accessibility permission is missing");
    return;
  }
  if (!(*tap)->attach()) {
    log::error(kTarget, "could not attach the keyboard tap to the run loop");
    return;
  }
  TAP = tap.take();
  TAP->enable();
  TapCallback callback(std::move(listener));
  TAP->run(callback);
  TAP.reset();
}

}  // namespace

// Shift and Command together give 1 | 8 = 9.
std::uint8_t modifier_mask_of(std::uint64_t flags) {
  std::uint8_t mask = 0;
  if (flags & os::kFlagShift) mask |= 1;
  if (flags & os::kFlagControl) mask |= 2;
  if (flags & os::kFlagAlternate) mask |= 4;
  if (flags & os::kFlagCommand) mask |= 8;
  return mask;
}

Result<void> spawn_key_listener(KeyListener listener, os::KeyTapFactory make_tap) {
  return spawn_thread("velmorin-hotkey",
                      [listener = std::move(listener), make_tap = std::move(make_tap)]() mutable {
                        run_listener(std::move(listener), std::move(make_tap));
                      });
}

void re_enable_tap() {
  log::warn(kTarget, "the keyboard tap was disabled by the system; re-enabling it");
  // TAP is thread-local, so a call from another thread finds it empty and only logs.
  if (TAP) TAP->enable();
}

TapVerdict TapCallback::on_event(const os::KeyEvent& event) {
  using T = os::KeyEventType;
  if (event.type == T::TapDisabledByTimeout || event.type == T::TapDisabledByUserInput) {
    re_enable_tap();
    return TapVerdict::Pass;
  }
  if (event.code == kGlobeCode && (binding::CAPTURING.load() || target_is_fn()))
    return TapVerdict::Swallow;
  switch (event.type) {
    case T::KeyDown:
    case T::KeyUp: return key(event);
    case T::FlagsChanged: return flags_changed(event);
    default: return TapVerdict::Pass;
  }
}

TapVerdict TapCallback::key(const os::KeyEvent& event) {
  bool down = event.type == os::KeyEventType::KeyDown;
  // The callback is asked last, so it runs only for a press outside a recording; when it declines,
  // Escape goes on to the binding. on_escape and on_edge are called untested, so the listener must
  // set both.
  if (down && event.code == binding::kEscape && !binding::CAPTURING.load() && l_.on_escape())
    return TapVerdict::Swallow;
  auto verdict = classify(event.code, event.flags, down);
  if (verdict == binding::KeyVerdict::Press) l_.on_edge(true);
  if (verdict == binding::KeyVerdict::Release) l_.on_edge(false);
  if (down && verdict == binding::KeyVerdict::Pass) other_key(event.code);
  // The hotkey's own press and release go on to the front application.
  return verdict == binding::KeyVerdict::Swallow ? TapVerdict::Swallow : TapVerdict::Pass;
}

// The event itself does not say whether its key went down or up, so held_keys_ settles it. If two
// held keys share one flag, releasing the first leaves the flag set; its code is in the list, so
// this still counts as a release.
TapVerdict TapCallback::flags_changed(const os::KeyEvent& event) {
  const keys::Key* key = keys::find_code(event.code);
  bool pressed = key && key->flag != 0 && (event.flags & key->flag) != 0;
  bool down;
  if (std::find(held_keys_.begin(), held_keys_.end(), event.code) != held_keys_.end()) {
    std::erase(held_keys_, event.code);  // a release, whatever the flags say
    down = false;
  } else if (pressed) {
    held_keys_.push_back(event.code);
    down = true;
  } else {
    // No press was seen and the flag is clear, as when a key held since before the tap ran is let
    // go, so there is nothing to report.
    return TapVerdict::Pass;
  }
  if (event.code != binding::TARGET.load() && !binding::CAPTURING.load()) {
    // A release still goes through the binding: it takes the key out of the keys whose
    // release a finished recording swallows, or that entry would outlive its key; and it ends
    // a hold of this key begun before the hotkey was rebound.
    if (!down && classify(event.code, event.flags, down) == binding::KeyVerdict::Release)
      l_.on_edge(false);
    if (down) other_key(event.code);
    return TapVerdict::Pass;
  }
  auto verdict = classify(event.code, event.flags, down);
  if (verdict == binding::KeyVerdict::Press) l_.on_edge(true);
  if (verdict == binding::KeyVerdict::Release) l_.on_edge(false);
  // Modifier keys other than Fn are never withheld.
  return named_fn(key) ? TapVerdict::Swallow : TapVerdict::Pass;
}

void TapCallback::other_key(std::uint32_t code) {
  const auto held = binding::HELD.load();
  if (held != binding::kNoKey && held != code && l_.on_other_key) l_.on_other_key();
}

// Must agree with on_event: the Globe key is listed under the same condition that swallows it
// there. The list is built anew on each call, because the target and the Escape answer can change.
os::Swallow TapCallback::swallow() {
  if (binding::CAPTURING.load()) return {true, {}};
  os::Swallow out;
  out.codes.push_back(keys::kFnCode);  // its flags-changed events are always withheld
  if (target_is_fn()) out.codes.push_back(kGlobeCode);
  if (l_.uses_escape && l_.uses_escape()) out.codes.push_back(binding::kEscape);
  return out;
}

}  // namespace velmorin::platform::x11
