/*
 * Connects the global hotkey to the dictation engine: key edges go from the listener to the
 * recogniser, and its gestures are posted to the main thread. The recogniser is created and stored
 * before the listener starts, so the first edge already finds it.
 */
#include "lib/install_hotkey.hpp"

#include "base/log.hpp"
#include "dictation/controller.hpp"
#include "dictation/finish.hpp"
#include "dictation/microphone.hpp"
#include "dictation/state.hpp"
#include "os/accessibility.hpp"
#include "overlay/picker.hpp"
#include "platform/binding/binding.hpp"
#include "platform/x11/key_listener.hpp"

namespace velmorin::lib {

namespace binding = platform::binding;

namespace {

using dictation::AppHandle;
// The recogniser lives in the application's state, so what it keeps of the application must not
// keep that state alive.
using WeakApp = std::weak_ptr<const dictation::App>;

bool busy(const WeakApp& weak) {
  auto app = weak.lock();
  return app && app->state->busy();
}

// Posting keeps the sink short, as the recogniser holds its delivery lock while the sink runs.
void post_gesture(const WeakApp& weak, hotkey::Gesture gesture) {
  auto app = weak.lock();
  if (!app) return;
  // A refused post is dropped.
  (void)app->main->post([app, gesture] { dictation::on_gesture(app, gesture); });
}

// An open picker takes Escape first, so a running dictation survives that press and a later one
// can cancel it. The result tells the listener whether the key was used.
bool on_escape(const AppHandle& app) {
  if (overlay::PICKER_OPEN.load()) {
    app->emit(dictation::kClosePickerEvent, "null");
    return true;
  }
  return dictation::cancel(app);
}

}  // namespace

void install_hotkey(const AppHandle& app, os::KeyTapFactory make_tap,
                    hotkey::RecognizerOptions options) {
  auto& state = *app->state;
  auto setting = state.settings.with([](const config::Settings& s) { return s.hotkey; });
  binding::arm_hotkey(setting.id, setting.modifiers);
  state.accessibility_trusted.store(os::accessibility_trusted());

  WeakApp weak = app;
  auto recognizer = hotkey::Recognizer::create(
      setting.double_tap_ms, [weak] { return busy(weak); },
      [weak](hotkey::Gesture g) { post_gesture(weak, g); }, std::move(options));
  state.recognizer.set(recognizer);

  platform::x11::KeyListener listener;
  listener.on_edge = [app, recognizer](bool down) {
    // Runs before the recogniser sees the press, so the microphone can warm up during the hold
    // threshold, even if the press turns out to be a tap.
    if (down) dictation::warm_microphone(app);
    recognizer->edge(down);
  };
  listener.on_other_key = [recognizer] { recognizer->interrupt(); };
  listener.on_escape = [app] { return on_escape(app); };
  // Asks the same question as on_escape but changes nothing.
  listener.uses_escape = [app] { return overlay::PICKER_OPEN.load() || app->state->busy(); };
  auto started = platform::x11::spawn_key_listener(std::move(listener), std::move(make_tap));
  if (!started)
    log::error(log::kLib, "could not install the global hotkey: {}", started.error().chain());
}

}  // namespace velmorin::lib
