/*
 * Implements the shared state's derived answers and the steps that bring account data into it. A
 * fetched bootstrap record passes through `adopt_bootstrap`, which merges its preferences into the
 * settings, applies them to the running parts, and then caches the record. Both stores recheck the
 * account epoch under the slot's lock. Saving, arming the hotkey and telling the pages happen
 * after the locks are released.
 */
#include "dictation/state.hpp"

#include "base/log.hpp"
#include "base/thread.hpp"
#include "config/file.hpp"
#include "hotkey/recognizer.hpp"
#include "platform/binding/binding.hpp"

namespace velmorin::dictation {

namespace {
constexpr std::string_view kTarget = "velmorin_desktop_lib::dictation";
constexpr std::string_view kFallbackLanguage = "en-US";

// Replaces `field` with a present preference; true when the value changed.
template <class T, class P>
bool take(T& field, const std::optional<P>& preference) {
  // An absent preference and an equal one both leave the field alone, so a record that repeats the
  // current settings causes no save and no re-arming.
  if (!preference || field == *preference) return false;
  field = *preference;
  return true;
}
}  // namespace

std::string_view name(Status s) {
  switch (s) {
    case Status::Idle: return "idle";
    case Status::Preparing: return "preparing";
    case Status::Listening: return "listening";
    case Status::Paused: return "paused";
    case Status::Processing: return "processing";
    case Status::Pasted: return "pasted";
    case Status::Error: return "error";
  }
  return "idle";
}

std::string StateEvent::to_text() const {
  json::Ordered o = json::Ordered::object();
  o["status"] = std::string(name(status));
  if (message) o["message"] = *message;
  return json::compact(o);
}

AppState::AppState(AppStateOptions options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = &Clock::system();
  // The default options leave `spawn` empty, so this is where the real thread starter comes in.
  if (!options_.spawn) options_.spawn = spawn_thread;
}

// Only a weak pointer is kept here. The first hold creates the gate, later ones share it, and a
// hold after the last share has gone creates a new one.
InDelivery::Hold InDelivery::hold() {
  std::lock_guard lock(m_);
  auto gate = gate_.lock();
  if (!gate) {
    gate = std::make_shared<Gate>();
    gate_ = gate;
  }
  return gate;
}

bool InDelivery::held() {
  std::lock_guard lock(m_);
  return !gate_.expired();
}

std::optional<rt::Receiver<std::monostate>> InDelivery::settled() {
  auto [tx, rx] = rt::oneshot<std::monostate>();
  std::lock_guard lock(m_);
  // This temporary share keeps the gate alive while the sender is added. If the other shares go
  // meanwhile, the gate is destroyed on return and the receiver completes at once.
  auto gate = gate_.lock();
  if (!gate) return std::nullopt;
  // The gate's waiters change only under the lock; it goes, dropping them, with its last share.
  gate->waiting.push_back(std::move(tx));
  return std::move(rx);
}

bool AppState::busy() const {
  return active.with([](const std::optional<Active>& a) { return a.has_value(); }) || starting.load();
}

std::string AppState::effective_language() const {
  auto language = settings.with([](const config::Settings& s) { return s.language; });
  // An empty string means unset at both levels: with no setting and an account default of "de-DE"
  // the result is "de-DE", and with neither it is the fallback.
  if (!language.empty()) return language;
  auto account = cached_bootstrap.with([](const std::optional<api::Bootstrap>& b) {
    return b ? b->default_language : std::string();
  });
  if (!account.empty()) return account;
  return std::string(kFallbackLanguage);
}

void emit_state(const App& app, Status status, std::optional<std::string> message) {
  app.emit(kStateEvent, StateEvent{status, std::move(message)}.to_text());
}

void persist_settings(AppState& state) {
  auto saved = config::save_from([&state] { return state.settings.get(); });
  if (!saved) log::error(kTarget, "could not save settings: {}", saved.error().chain());
}

bool adopt_preferences(config::Settings& s, const api::DesktopPreferences& p) {
  bool changed = false;
  // `|=` evaluates its right side even when `changed` is already true, so a first change does not
  // keep the later preferences from being taken; `||` would.
  changed |= take(s.ai_cleanup, p.ai_cleanup);
  changed |= take(s.sounds, p.sounds);
  changed |= take(s.save_dictations, p.save_dictations);
  changed |= take(s.theme, p.theme);
  changed |= take(s.hotkey.id, p.hotkey_key);
  changed |= take(s.hotkey.modifiers, p.hotkey_modifiers);
  changed |= take(s.hotkey.double_tap_ms, p.double_tap_ms);
  return changed;
}

void adopt_bootstrap(const App& app, api::Bootstrap bootstrap, std::uint64_t epoch) {
  AppState& state = *app.state;
  if (state.account_epoch() != epoch) return;

  if (bootstrap.desktop_preferences.any()) {
    bool changed = false;
    config::Hotkey hotkey;
    bool current = state.store_for_epoch(state.settings, epoch, [&](config::Settings& s) {
      changed = adopt_preferences(s, bootstrap.desktop_preferences);
      // Copied under the lock, so the steps below use the values just stored without locking the
      // settings again.
      hotkey = s.hotkey;
    });
    if (!current) return;
    if (changed) {
      // Has to run outside the store above, because saving reads the settings slot and takes its
      // lock itself.
      persist_settings(state);
      platform::binding::arm_hotkey(hotkey.id, hotkey.modifiers);
      state.recognizer.with([&](const std::shared_ptr<hotkey::Recognizer>& r) {
        // The recogniser reads this value at each press, so the new window applies without
        // recreating it.
        if (r) r->double_tap_ms = hotkey.double_tap_ms;
      });
      if (app.windows) app.windows->apply_theme();
    }
  }

  // After the swap this holds the previous record, which is then freed outside the slot's lock.
  std::optional<api::Bootstrap> record(std::move(bootstrap));
  bool cached = state.store_for_epoch(state.cached_bootstrap, epoch,
                                      [&](std::optional<api::Bootstrap>& slot) { slot.swap(record); });
  if (cached) app.emit(kBarEvent, "null");
}

}  // namespace velmorin::dictation
