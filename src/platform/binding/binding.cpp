/*
 * Judges each key event in one of two ways: while a recording runs, presses gather into a chord
 * that a commit turns into the binding; otherwise the event is compared with that binding. Both
 * ways share the list of pending releases, which hides the releases of keys still down when a
 * recording was committed. The state is spread over atomics and separately locked lists, so the
 * order in which a commit writes them matters.
 */
#include "platform/binding/binding.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "keys/keys.hpp"
#include "os/key_tap.hpp"

namespace velmorin::platform::binding {

Guarded<std::vector<ChordKey>> CHORD;
Guarded<std::vector<std::uint32_t>> PENDING_UP;
Guarded<std::optional<OnCaptured>> ON_CAPTURED;

namespace {

constexpr std::string_view kTarget = "velmorin_desktop_lib::platform::macos";

// The unavailable key last said to be replaced by the fallback: adoption re-arms the same
// setting at every dictation's start.
Guarded<std::string> SAID_UNAVAILABLE;

// Removes the first occurrence of `code` from PENDING_UP; whether there was one.
bool consume_pending_up(std::uint32_t code) {
  return PENDING_UP.with([code](std::vector<std::uint32_t>& pending) {
    auto it = std::find(pending.begin(), pending.end(), code);
    if (it == pending.end()) return false;
    pending.erase(it);
    return true;
  });
}

bool contains(const std::vector<ChordKey>& chord, std::uint32_t code) {
  return std::any_of(chord.begin(), chord.end(),
                     [code](const ChordKey& k) { return k.code == code; });
}

KeyVerdict classify_bound(KeyEvent e, bool was_pending) {
  if (e.down()) {
    // A modifier key's own bit may already be in the event's mask; it is removed so that the key
    // does not count as held with itself. Shift (own bit 1) pressed with Control held gives 3 & ~1
    // = 2.
    auto mods = static_cast<std::uint8_t>(e.mods() & ~e.own());
    if (e.code() == TARGET.load() && mods == static_cast<std::uint8_t>(TARGET_MODIFIERS.load())) {
      ARMED.store(true);
      HELD.store(e.code());
      return KeyVerdict::Press;
    }
    return KeyVerdict::Pass;
  }
  // The press went to the recording, so its release is kept from the application too.
  if (was_pending) return KeyVerdict::Swallow;
  std::uint32_t code = e.code();
  // On failure the exchange overwrites code with the value of HELD, so the lines below ask
  // e.code() again.
  const bool was_held = HELD.compare_exchange_strong(code, kNoKey);
  // HELD covers a new mask on the same key: arm() cleared ARMED while the key was still down.
  if (e.code() == TARGET.load())
    return (ARMED.exchange(false) || was_held) ? KeyVerdict::Release : KeyVerdict::Pass;
  // The binding changed while this key was held: its release still ends the hold.
  return was_held ? KeyVerdict::Release : KeyVerdict::Pass;
}

KeyVerdict classify_capturing(KeyEvent e, std::uint32_t cancel, bool was_pending) {
  if (e.down() && e.code() == cancel) {
    cancel_capture();
    return KeyVerdict::Swallow;
  }
  if (e.down()) {
    // Modifiers gather (a repeat of one changes nothing); any other key ends the chord.
    auto chord = CHORD.with([&e](std::vector<ChordKey>& c) {
      if (!contains(c, e.code())) c.push_back({e.code(), e.own()});
      return c;
    });
    if (e.own() != 0) return KeyVerdict::Swallow;
    commit(chord, std::nullopt, e.mods());
    return KeyVerdict::Swallow;
  }
  auto chord = CHORD.get();
  if (!contains(chord, e.code())) return was_pending ? KeyVerdict::Swallow : KeyVerdict::Pass;
  // Releasing any key of a chord made of modifiers alone ends it. Control then Shift, with Control
  // released first, binds Shift, the last pressed, with mask 2, and leaves Shift's release
  // pending.
  commit(chord, e.code(), static_cast<std::uint8_t>(e.mods() & ~e.own()));
  return KeyVerdict::Swallow;
}

}  // namespace

KeyVerdict classify(KeyEvent event, std::uint32_t cancel) {
  // Every release takes its entry out, whatever else it means, so no entry outlives its key.
  bool was_pending = !event.down() && consume_pending_up(event.code());
  if (!CAPTURING.load()) return classify_bound(event, was_pending);
  return classify_capturing(event, cancel, was_pending);
}

void begin_capture(OnCaptured callback) {
  auto dropped = ON_CAPTURED.replace(std::move(callback));
  CHORD.set({});
  CAPTURING.store(true);
}

bool cancel_capture() {
  auto dropped = ON_CAPTURED.take();
  CHORD.set({});
  return CAPTURING.exchange(false);
}

void commit(const std::vector<ChordKey>& chord, std::optional<std::uint32_t> released,
            std::uint8_t mods) {
  if (chord.empty()) return;
  const ChordKey& last = chord.back();
  std::uint8_t mask = mods;
  for (std::size_t i = 0; i + 1 < chord.size(); ++i) mask |= chord[i].own;
  mask = static_cast<std::uint8_t>(mask & ~last.own);
  arm(last.code, mask);

  std::vector<std::uint32_t> still_down;
  for (const auto& k : chord)
    if (!released || k.code != *released) still_down.push_back(k.code);
  PENDING_UP.set(std::move(still_down));
  CHORD.set({});
  // Cleared after the binding and the pending releases are set, so an event that finds no
  // recording running is judged by the new ones.
  CAPTURING.store(false);

  // Taken out and called last, with the recording already over, so the callback can itself begin
  // another one.
  auto callback = ON_CAPTURED.take();
  if (callback && *callback) (*callback)(last.code, mask);
}

void arm(std::uint32_t code, std::uint32_t mask) {
  if (TARGET.load() == code && TARGET_MODIFIERS.load() == mask) return;
  TARGET.store(code);
  TARGET_MODIFIERS.store(mask);
  ARMED.store(false);
}

bool available(std::string_view id) {
  const keys::Key* key = keys::find(id);
  return key && os::x_code_of_mac(key->code).has_value();
}

Listened listened(std::string_view id, std::span<const std::string> modifiers) {
  if (!available(id)) return {keys::kFallbackCode, 0};
  // The lookup cannot be null here, since available() has just found the same row.
  return {keys::find(id)->code, keys::modifier_mask(modifiers)};
}

void arm_hotkey(const std::string& id, std::span<const std::string> modifiers) {
  auto l = listened(id, modifiers);
  arm(l.code, l.mask);
  if (available(id)) return;
  // Only the last unavailable id is remembered: arming X, X, Y, X, none of them available, logs
  // three times.
  bool said = SAID_UNAVAILABLE.with([&id](std::string& last) { return std::exchange(last, id) == id; });
  if (!said)
    log::info(kTarget, "the shortcut {} is not a key this keyboard reports; listening for {} instead",
              id, keys::describe(keys::kFallbackName, 0));
}

}  // namespace velmorin::platform::binding
