/*
 * Runs the application's dictation path from key press to paste against local fakes: a recogniser,
 * a service, a pipe microphone and a synthetic key tap. The constructor starts and connects them
 * and signs in. Tests then press keys and play audio, and read the outcome from the recorded page
 * events, the shell's journal, the pastes and the service's history. The waiting methods look at
 * everything since the rig was built, not since the call, so a repeated event has to be awaited by
 * its total count. The destructor stops the keys first and then waits for the work under way to
 * let go of the application.
 */
#include "support/road_rig.hpp"

#include <algorithm>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "api/client.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "os/credentials.hpp"
#include "lib/install_hotkey.hpp"
#include "secrets/secrets.hpp"
#include "sounds/sounds.hpp"

namespace velmorin::test {

namespace {

[[noreturn]] void broken(const std::string& what, const Error& e) {
  throw std::runtime_error(what + ": " + e.chain());
}

// The condition is tried before the clock, so it runs at least once even with a zero limit, and a
// change during the last sleep still counts.
bool poll(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A payload that is not a JSON object with a status is returned whole, so that it shows up in a
// failed comparison instead of vanishing.
std::string status_of(const std::string& payload) {
  auto v = json::parse(payload, "a state event");
  if (!v || !v->is_object() || !v->contains("status")) return payload;
  return (*v)["status"].get<std::string>();
}

}  // namespace

dictation::Timings RoadOptions::quick() {
  dictation::Timings t;
  t.error_display = 300ms;
  t.copy_offer = 300ms;
  t.turn_wait = 10s;
  return t;
}

TestAppOptions RoadRig::app_options(const RoadOptions& o) {
  TestAppOptions a;
  a.state.timings = o.timings;
  a.record_cues = true;
  return a;
}

// The order follows what each step needs: the recogniser's address goes into the service's
// options, the service's address into the client and the settings, and the sign-in and settings
// are in place before the key listener starts. Any failure throws, and a test never gets a
// half-built rig.
RoadRig::RoadRig(RoadOptions o) : options(std::move(o)) {
  FakeRecogniser::Options ro;
  ro.script = options.script;
  ro.keep_audio = options.recogniser_keeps_audio;
  auto rec = FakeRecogniser::start(std::move(ro));
  if (!rec) broken("the local recogniser did not start", rec.error());
  recogniser = rec.take();

  test::ServiceOptions so;
  so.websocket_url = recogniser->url();
  auto svc = test::FakeService::start(so);
  if (!svc) broken("the fake service did not start", svc.error());
  service = svc.take();

  auto client = api::Client::create(service->base_url());
  if (!client) broken("building the client", client.error());
  auto session = rt::block_on(rt::Runtime::global().executor(),
                              client->login(service->options().email, service->options().password));
  if (!session) broken("signing in to the fake service", session.error());
  // Saved while session still holds its value: session.take() below moves it into the cache, and
  // the account e-mail is read before that too.
  if (auto saved = secrets::save(*session, *store); !saved) broken("keeping the sign-in", saved.error());
  state->settings.with([&](config::Settings& s) {
    s.base_url = service->base_url();
    s.account_email = session->email;
    s.onboarding_complete = true;
    s.save_dictations = options.save_dictations;
    s.hotkey.id = "F5";
    s.hotkey.modifiers = {};
    s.hotkey.double_tap_ms = options.double_tap_ms;
  });
  state->cached_session.set(session.take());

  auto fed = MicFeeder::open();
  if (!fed) broken("opening the pipe microphone", fed.error());
  mic = fed.take();

  tap_device = std::make_shared<test::SyntheticKeyTap>();
  hotkey::RecognizerOptions ho;
  ho.hold_threshold = options.hold_threshold;
  lib::install_hotkey(app, test::tap_factory(tap_device), ho);
  if (!tap_device->wait_running()) throw std::runtime_error("the key tap did not start");
  // The key listener keeps handles of its own.
  baseline_ = app.use_count();
}

// The tap stops first so that no further key can start a dictation during the teardown.
RoadRig::~RoadRig() {
  tap_device->stop();
  // A dictation still recording is dropped; what is delivering runs to its end.
  state->active.with([](std::optional<dictation::Active>& a) { a.reset(); });
  // Emptied on every pass of the wait, not once, so that a warm or ready entry put there by work
  // that is still finishing is dropped too. The wait ends when the rig's own handle is the only
  // one left, or after 20 seconds regardless.
  auto empty = [this] {
    state->warm.with([](std::optional<dictation::Warm>& w) { w.reset(); });
    state->ready.with([](std::optional<dictation::Ready>& r) { r.reset(); });
  };
  (void)poll(
      [&] {
        empty();
        return app.use_count() == 1;
      },
      20s);
  empty();
  shell.main->settle();
}

void RoadRig::press() { (void)tap_device->press(kHotkey); }
void RoadRig::release() { (void)tap_device->release(kHotkey); }

// Returns with the key still down, 30 ms past the threshold so that the press counts as a hold: a
// 200 ms threshold gives a 230 ms wait. The caller must call release().
void RoadRig::hold() {
  press();
  std::this_thread::sleep_for(options.hold_threshold + 30ms);
}

// No pauses between the events, to keep both taps within the double-tap time.
void RoadRig::double_tap() {
  press();
  release();
  press();
  release();
}

void RoadRig::tap() {
  press();
  release();
}

std::vector<std::string> RoadRig::statuses() const {
  std::vector<std::string> out;
  for (const auto& p : shell.pages->payloads(dictation::kStateEvent)) out.push_back(status_of(p));
  return out;
}

bool RoadRig::saw_status(std::string_view status, std::size_t times,
                         std::chrono::milliseconds limit) const {
  // Matched as raw text, so the payload must have no space after the colon. The quotes around the
  // status keep one status from matching as part of a longer one.
  const std::string line = fmt::format("\"status\":\"{}\"", status);
  return shell.pages->emitted.wait_until(
      [&](const std::vector<Emitted>& v) {
        std::size_t n = 0;
        for (const auto& e : v)
          n += e.event == dictation::kStateEvent && e.payload.find(line) != std::string::npos;
        return n >= times;
      },
      limit);
}

std::vector<std::string> RoadRig::cues() const {
  std::vector<std::string> out;
  for (const auto& l : shell.journal->list())
    if (l.rfind("cue ", 0) == 0) out.push_back(l.substr(4));
  return out;
}

std::vector<std::string> RoadRig::pasted() const {
  std::vector<std::string> out;
  for (const auto& p : shell.paste->pastes.list()) out.push_back(p.text);
  return out;
}

bool RoadRig::wait_pasted(std::size_t n, std::chrono::milliseconds limit) const {
  return shell.paste->pastes.wait_for_count(n, limit);
}

bool RoadRig::saw_cue(std::string_view cue, std::size_t times,
                      std::chrono::milliseconds limit) const {
  const std::string line = "cue " + std::string(cue);
  return shell.journal->wait_until(
      [&](const std::vector<std::string>& v) {
        return static_cast<std::size_t>(std::count(v.begin(), v.end(), line)) >= times;
      },
      limit);
}

// Statuses, pastes, cues and bar lines in the order the journal recorded them, for tests of what
// came before what. A paste loses its target: "paste look into it into editor" becomes "paste look
// into it", because the cut is made at the last " into ".
std::vector<std::string> RoadRig::timeline() const {
  const std::string emitted = fmt::format("emit {} ", dictation::kStateEvent);
  std::vector<std::string> out;
  for (const auto& l : shell.journal->list()) {
    if (l.rfind(emitted, 0) == 0)
      out.push_back("status " + status_of(l.substr(emitted.size())));
    else if (l.rfind("paste ", 0) == 0)
      out.push_back(l.substr(0, l.rfind(" into ")));
    else if (l.rfind("cue ", 0) == 0 || l.rfind("bar ", 0) == 0)
      out.push_back(l);
  }
  return out;
}

// On a timeout this returns what has arrived, which may be fewer than n, so the caller has to
// check the size.
std::vector<json::Value> RoadRig::kept(std::size_t n, std::chrono::milliseconds limit) const {
  (void)poll([&] { return service->history().size() >= n; }, limit);
  return service->history();
}

bool RoadRig::bootstrap_cached(std::chrono::milliseconds limit) const {
  return poll(
      [&] {
        return state->cached_bootstrap.with(
            [](const std::optional<api::Bootstrap>& b) { return b.has_value(); });
      },
      limit);
}

void RoadRig::speak(StereoAudio audio) {
  mic->play(std::move(audio));
  if (!mic->wait_written(0.2)) throw std::runtime_error("the microphone did not take the audio");
}

// One interim event must contain the whole text: "hello" and "world" in separate events do not
// satisfy "hello world". Payloads of another shape are passed over.
bool RoadRig::heard(std::string_view text, std::chrono::milliseconds limit) const {
  return shell.pages->emitted.wait_until(
      [&](const std::vector<Emitted>& v) {
        for (const auto& e : v) {
          if (e.event != dictation::kInterimEvent) continue;
          auto line = json::parse(e.payload, "an interim line");
          if (line && line->is_object() && line->contains("text") && (*line)["text"].is_string() &&
              (*line)["text"].get<std::string>().find(text) != std::string::npos)
            return true;
        }
        return false;
      },
      limit);
}

// One whole held dictation, up to the "processing" status; the paste may still be to come, so
// follow it with wait_pasted() or idle().
void RoadRig::dictate(StereoAudio audio, std::string_view words) {
  const auto count = [this](const char* status) {
    auto s = statuses();
    return static_cast<std::size_t>(std::count(s.begin(), s.end(), status));
  };
  // Counted before the key goes down. After two dictations listened is 2 and the wait is for a
  // third "listening"; without the count the earlier ones would satisfy it at once.
  const std::size_t listened = count("listening");
  const std::size_t finished = count("processing");
  hold();
  if (!saw_status("listening", listened + 1)) throw std::runtime_error("the dictation did not start");
  speak(std::move(audio));
  // The key is held until the words are back, so that they arrive before the dictation ends. Empty
  // words skip this wait, for scripts that send no interim text.
  if (!words.empty() && !heard(words)) throw std::runtime_error("the recogniser's words never came");
  release();
  if (!saw_status("processing", finished + 1))
    throw std::runtime_error("the dictation did not finish");
}

// Running work holds handles on the application. If the count was 3 once the listener ran and a
// dictation makes it 4, this waits for 3 again.
bool RoadRig::idle(std::chrono::milliseconds limit) const {
  return poll([&] { return app.use_count() <= baseline_; }, limit);
}

}  // namespace velmorin::test
