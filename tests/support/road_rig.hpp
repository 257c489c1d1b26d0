// The whole dictation road with only the desktop side faked: the hotkey installed over a
// synthetic key tap, the microphone on the private audio server fed through its pipe, the local
// recogniser, the fake service signed in to, the recording shell (pages, bar, paste, front
// application) and a cue recorder. Needs the peers (PulseAudio with the pipe microphone as the
// default source).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "dictation/app.hpp"
#include "dictation/engine.hpp"
#include "dictation/state.hpp"
#include "hotkey/recognizer.hpp"
#include "support/fake_credentials.hpp"
#include "support/fake_ports.hpp"
#include "support/fake_recogniser.hpp"
#include "support/fake_service.hpp"
#include "support/mic_feeder.hpp"
#include "support/synthetic_key_tap.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

namespace velmorin::test {

using namespace std::chrono_literals;

struct RoadOptions {
  dictation::Timings timings = quick();
  // The recogniser's answers; nothing: record only.
  RecogniserScript script;
  // Wide enough that a quick tap stays a tap when the machine is loaded and its release is
  // handled late.
  std::chrono::milliseconds hold_threshold{350};
  std::uint64_t double_tap_ms = 600;
  bool save_dictations = true;
  // false: the recogniser does not record the audio it is sent (long recordings).
  bool recogniser_keeps_audio = true;

  // The system's waits, with the bar's displays shortened.
  static dictation::Timings quick();
};

class RoadRig {
 public:
  // The hotkey: F5, no modifiers.
  static constexpr std::uint32_t kHotkey = 96;

  explicit RoadRig(RoadOptions options = {});
  ~RoadRig();
  RoadRig(const RoadRig&) = delete;
  RoadRig& operator=(const RoadRig&) = delete;

  // The hotkey's edges, as the key tap reports them.
  void press();
  void release();
  // Presses and waits past the hold threshold: the dictation is starting.
  void hold();
  // Two quick taps: a latched dictation starts (or the running one finishes).
  void double_tap();
  // One quick tap: ends a latched dictation.
  void tap();

  // Waits until the bar has said `status` `times` times in all ("listening", "idle", …).
  bool saw_status(std::string_view status, std::size_t times = 1,
                  std::chrono::milliseconds limit = 15s) const;
  std::vector<std::string> statuses() const;  // every "dictation://state" status, in order
  std::vector<std::string> cues() const;      // "Start", "Stop", …, in order
  std::vector<std::string> pasted() const;    // the texts pasted, in order
  bool wait_pasted(std::size_t n, std::chrono::milliseconds limit = 20s) const;
  // Waits until the cue has played `times` times in all.
  bool saw_cue(std::string_view cue, std::size_t times = 1,
               std::chrono::milliseconds limit = 15s) const;
  // The road as the desktop saw it, in order: "status X", "paste TEXT", "cue X", "bar show",
  // "bar hide" (levels and interim text left out).
  std::vector<std::string> timeline() const;
  // Waits until the service keeps `n` dictations in its history; what it keeps.
  std::vector<json::Value> kept(std::size_t n, std::chrono::milliseconds limit = 10s) const;
  // Waits until a start has fetched the account's bootstrap (its default template).
  bool bootstrap_cached(std::chrono::milliseconds limit = 10s) const;
  // Plays `audio` into the microphone and waits until it and a little silence are recorded.
  void speak(StereoAudio audio);
  // Waits until the bar has shown `text` among the recogniser's committed words. A recogniser
  // answers on its own time: a finish that comes first closes the socket without waiting for
  // words it was never told of, and the recording is uploaded instead.
  bool heard(std::string_view text, std::chrono::milliseconds limit = 15s) const;
  // A whole hold dictation of `audio`: held until the bar listens, spoken, `words` heard (when
  // given), released; waits until it is finishing.
  void dictate(StereoAudio audio, std::string_view words = {});
  // Waits until no dictation task holds the application any more.
  bool idle(std::chrono::milliseconds limit = 20s) const;

  const RoadOptions options;
  TempDir home;
  ScopedEnv env{"HOME", home.path().string()};
  std::unique_ptr<FakeRecogniser> recogniser;
  std::unique_ptr<test::FakeService> service;
  TestApp built{app_options(options)};
  std::shared_ptr<test::FakeCredentialStore>& store = built.store;
  std::shared_ptr<dictation::AppState>& state = built.state;
  FakePorts& shell = built.shell;
  dictation::AppHandle& app = built.app;
  std::shared_ptr<test::SyntheticKeyTap> tap_device;
  std::unique_ptr<MicFeeder> mic;

 private:
  static TestAppOptions app_options(const RoadOptions& o);
  long baseline_ = 1;
};

}  // namespace velmorin::test
