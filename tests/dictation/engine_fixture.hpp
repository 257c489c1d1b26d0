// The engine over its fakes: the microphone rig (fake audio host, recording shell), a cue
// recorder, a scripted transcription and a recogniser that never connects. Cues and statuses
// go into the shell's one journal, so a scenario checks their order across the fakes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "dictation/controller.hpp"
#include "dictation/delivery.hpp"
#include "dictation/engine.hpp"
#include "dictation/finish.hpp"
#include "os/credentials.hpp"
#include "stream/stream.hpp"
#include "support/fake_credentials.hpp"
#include "support/mic_rig.hpp"
#include "support/replace.hpp"

namespace velmorin::test {

// What the scripted transcription answers for a recording whose first sample is the key.
struct Script {
  std::chrono::milliseconds delay{0};
  std::optional<std::string> text;   // none: the transcription fails with `error`
  std::string error = "the service is away";
};

inline dictation::Timings engine_timings() {
  auto t = MicRig::quick();
  t.flush_poll = std::chrono::milliseconds(1);
  t.flush_limit = std::chrono::milliseconds(20);
  t.turn_wait = std::chrono::seconds(5);
  t.error_display = std::chrono::milliseconds(40);
  t.copy_offer = std::chrono::milliseconds(40);
  return t;
}

inline std::string state_line(std::string_view status) {
  return fmt::format("emit dictation://state {{\"status\":\"{}\"}}", status);
}

struct Engine : MicRig {
  explicit Engine(dictation::Timings t = engine_timings()) : MicRig(t, /*record_cues=*/true) {
    state->settings.with([](config::Settings& s) {
      s.account_email = "clinician@example.test";
      s.base_url = "http://127.0.0.1:9";
      s.save_dictations = false;
    });
    // A session far from its expiry: the refresh at each start fails on the closed port and
    // leaves the sign-in alone.
    state->cached_session.set(api::Session{"access", "refresh", ~std::uint64_t{0} >> 2,
                                           "clinician@example.test", std::nullopt});
  }
  ~Engine() {
    open_gate();
    // A start still on its way may store its dictation after a first clear.
    {
      std::lock_guard lock(m);
      sinks.clear();
    }
    eventually([&] {
      state->active.set(std::nullopt);
      return app.use_count() == 1;
    });
  }

  rt::Task<Result<dictation::Delivered>> transcribe(std::vector<std::int16_t> samples,
                                                    std::string language,
                                                    std::optional<std::int64_t> tmpl) {
    Script s;
    {
      std::lock_guard lock(m);
      templates.push_back(tmpl);
      auto it = scripts.find(samples.front());
      if (it != scripts.end()) s = it->second;
      else s.text = "words " + std::to_string(samples.size());
    }
    if (s.delay.count() > 0) co_await rt::sleep(s.delay);
    if (!s.text) co_return Error(s.error).context("could not transcribe");
    co_return dictation::Delivered{tmpl, *s.text, *s.text, language};
  }

  std::shared_ptr<stream::Handle> start_recogniser(stream::LineSink sink) {
    std::unique_lock lock(m);
    sinks.push_back(std::move(sink));
    ++started;
    gate_cv.wait(lock, [&] { return gate_open; });
    auto h = std::make_shared<stream::Handle>();
    h->live = std::make_shared<std::atomic<bool>>(live);
    return h;
  }

  // While closed, a start waits inside its recogniser start: the dictation stays "preparing".
  void close_gate() {
    std::lock_guard lock(m);
    gate_open = false;
  }
  void open_gate() {
    {
      std::lock_guard lock(m);
      gate_open = true;
    }
    gate_cv.notify_all();
  }
  // Waits until no task holds the application any more (the recorded interim sinks do, so
  // they are let go first).
  bool idle() {
    {
      std::lock_guard lock(m);
      sinks.clear();
    }
    return eventually([&] { return app.use_count() == 1; });
  }
  std::size_t starts() {
    std::lock_guard lock(m);
    return started;
  }

  // Feeds `seconds` of a constant signal through the newest desk stream.
  bool speak(double seconds, float value = 0.25f) {
    auto stream = desk->last_stream();
    if (!stream) return false;
    std::vector<float> buf(static_cast<std::size_t>(48'000 * seconds) * 2, value);
    return stream->deliver(std::span<const float>(buf));
  }

  std::vector<std::string> statuses() const {
    return shell.pages->payloads(dictation::kStateEvent);
  }
  // Waits until the journal holds `line`.
  bool saw(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return shell.journal->wait_until(
        [&](const std::vector<std::string>& v) {
          return std::find(v.begin(), v.end(), line) != v.end();
        },
        limit);
  }
  // Waits for "listening" and for the start task to have ended.
  bool listening() {
    return saw(state_line("listening")) && eventually([&] { return !state->starting.load(); });
  }
  // The journal lines that start with one of `prefixes`, in order.
  std::vector<std::string> lines(std::initializer_list<std::string_view> prefixes) const {
    std::vector<std::string> out;
    for (const auto& l : shell.journal->list())
      for (auto p : prefixes)
        if (l.rfind(p, 0) == 0 && l.rfind("emit dictation://level", 0) != 0) {
          out.push_back(l);
          break;
        }
    return out;
  }
  bool active() const {
    return state->active.with([](const std::optional<dictation::Active>& a) { return a.has_value(); });
  }
  void gesture(hotkey::Gesture g) {
    auto a = app;
    (void)shell.main->post([a, g] { dictation::on_gesture(a, g); });
    shell.main->settle();
  }

  std::mutex m;
  std::condition_variable gate_cv;
  bool gate_open = true;
  bool live = false;
  std::map<std::int16_t, Script> scripts;
  std::vector<std::optional<std::int64_t>> templates;
  std::vector<stream::LineSink> sinks;
  std::size_t started = 0;
  Replace<dictation::Transcriber> scripted{
      dictation::transcriber(),
      [this](dictation::AppHandle, std::shared_ptr<stream::Handle>,
             const std::vector<std::int16_t>& samples, std::string language,
             std::optional<std::int64_t> tmpl) { return transcribe(samples, language, tmpl); }};
  Replace<dictation::RecogniserStarter> starter{
      dictation::recogniser_starter(),
      [this](const dictation::AppHandle&, std::string, stream::LineSink sink) {
        return start_recogniser(std::move(sink));
      }};
};

}  // namespace velmorin::test
