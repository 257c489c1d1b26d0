/*
 * Asks the desktop to change the login item, then reads the item back and stores that answer, so
 * the setting records the outcome and not the wish. Launch with an unset setting and a later
 * change share this path through `set`.
 */
#include "autostart/autostart.hpp"

#include "base/log.hpp"

namespace velmorin::autostart {

namespace {

constexpr std::string_view kUnavailable = "start at login is not available on this machine";

// Stores `value` as the setting; saves (after the lock is released) only when it changed.
void store(dictation::AppState& state, std::optional<bool> value) {
  bool changed = state.settings.with([&](config::Settings& s) {
    // An unset value differs from a stored false, so a first answer of false is still saved.
    if (s.start_at_login == value) return false;
    s.start_at_login = value;
    return true;
  });
  if (changed) dictation::persist_settings(state);
}

}  // namespace

bool enabled(os::LoginItems* items) {
  if (!items) return false;
  auto r = items->enabled();
  if (!r) {
    log::warn(kTarget, "could not read whether Velmorin starts at login: {}", r.error().chain());
    return false;
  }
  return *r;
}

bool set(dictation::AppState& state, os::LoginItems* items, bool wanted) {
  if (!items) {
    log::error(kTarget, "{}", kUnavailable);
    return false;
  }
  auto r = wanted ? items->register_item() : items->remove_item();
  if (!r)
    log::error(kTarget, "could not {} the Velmorin login item: {}",
               wanted ? "register" : "remove", r.error().chain());
  // Asked even after a failure: if a registered item could not be removed, the query still finds
  // it, and true is stored although false was wanted.
  bool now = enabled(items);
  store(state, now);
  return now;
}

void sync_on_launch(dictation::AppState& state, os::LoginItems* items) {
  if (!items) {
    log::warn(kTarget, "{}", kUnavailable);
    return;
  }
  auto stored = state.settings.with([](const config::Settings& s) { return s.start_at_login; });
  bool registered = enabled(items);
  if (!stored) {
    // A new installation starts at login; when that fails, the next launch tries again.
    if (!set(state, items, true)) store(state, std::nullopt);
    return;
  }
  if (*stored && registered) {
    (void)set(state, items, true);
    return;
  }
  // The desktop wins here: a stored true without an item becomes false, a stored false with one
  // becomes true.
  store(state, registered);
}

}  // namespace velmorin::autostart
