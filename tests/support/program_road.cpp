/*
 * Drives the real program from outside and observes what comes of it. `SetUp` builds the peers in
 * order of need, then a test starts the program, opens a window, presses the hotkey and speaks;
 * the recogniser answers with the text held in `Words`, and the results are read from the window's
 * output, the clipboard and the service. Child output is collected by a thread in `Watched`, whose
 * lock guards the lines, so waits see lines that came before the call as well as later ones.
 * `TearDown` ends the children while the fake servers are still up.
 */
#include "support/program_road.hpp"

#include <cstdio>
#include <stdexcept>

#include <fmt/format.h>

#include "api/client.hpp"
#include "api/records.hpp"
#include "base/runtime.hpp"
#include "os/focus_probe.hpp"
#include "os/front_app.hpp"

namespace velmorin::test {

namespace fs = std::filesystem;

namespace {

// The longest the reader blocks before it looks at `stop_` again, and so roughly how long the
// destructor may wait.
constexpr auto kReadPoll = 100ms;
constexpr std::string_view kStarted = "started at login: staying in the tray";

// Undoes the escaping that keeps an entry's text on one output line: a backslash and an n become a
// line break, a doubled backslash becomes one, and a lone backslash at the end stays.
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      out += s[i + 1] == 'n' ? '\n' : s[i + 1];
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Silence looks the same as a keep-alive, so it does not count here and cannot trigger the
// recogniser's answer.
bool is_audio(const RecogniserFrame& f) {
  return f.kind == RecogniserFrame::Kind::Binary && !f.is_keep_alive();
}

}  // namespace

Watched::Watched(Program program) : program_(std::move(program)) {
  reader_ = std::thread([this] { read(); });
}

Watched::~Watched() {
  {
    std::lock_guard lock(m_);
    stop_ = true;
  }
  // Joined before the members go, since the thread uses `program_` and the lines; only then does
  // the program's own destructor end the child.
  reader_.join();
}

void Watched::read() {
  for (;;) {
    {
      std::lock_guard lock(m_);
      if (stop_) return;
    }
    const auto asked = std::chrono::steady_clock::now();
    // Read without the lock, so waiters can search meanwhile. Constant reading also keeps the pipe
    // from filling up and blocking the child.
    auto line = program_.read_line(kReadPoll);
    if (!line) {
      // At the output's end the read answers at once; a read that timed out has waited already.
      if (std::chrono::steady_clock::now() - asked < kReadPoll / 2) std::this_thread::sleep_for(kReadPoll);
      continue;
    }
    {
      std::lock_guard lock(m_);
      lines_.push_back({std::move(*line), std::chrono::steady_clock::now()});
    }
    cv_.notify_all();
  }
}

std::optional<std::size_t> Watched::wait_for(std::string_view needle, std::size_t from,
                                             std::chrono::milliseconds limit) const {
  std::unique_lock lock(m_);
  std::optional<std::size_t> found;
  // The condition is tested before the first wait, so a line already there is found at once. Lines
  // are only ever appended, so the index returned stays valid.
  cv_.wait_for(lock, limit, [&] {
    for (std::size_t i = from; i < lines_.size(); ++i)
      if (lines_[i].text.find(needle) != std::string::npos) {
        found = i;
        return true;
      }
    return false;
  });
  return found;
}

std::size_t Watched::size() const {
  std::lock_guard lock(m_);
  return lines_.size();
}

std::vector<Watched::Line> Watched::lines(std::size_t from) const {
  std::lock_guard lock(m_);
  if (from >= lines_.size()) return {};
  return {lines_.begin() + static_cast<std::ptrdiff_t>(from), lines_.end()};
}

std::vector<std::string> Watched::holding(std::string_view needle, std::size_t from) const {
  std::vector<std::string> out;
  // `lines` returns a copy, so moving the text out leaves the collected lines whole.
  for (auto& l : lines(from))
    if (l.text.find(needle) != std::string::npos) out.push_back(std::move(l.text));
  return out;
}

std::unique_ptr<TestWindow> TestWindow::open(const std::string& title) {
  // Its accessibility bridge is on, as the fixture's environment has it: the paste asks it what
  // has the keyboard.
  auto p = Program::start("velmorin-test-window", {title});
  if (!p) throw std::runtime_error(p.error().chain());
  std::unique_ptr<TestWindow> w(new TestWindow(p.take()));
  auto ready = w->out_.wait_for("ready ", 0, 20s);
  if (!ready) throw std::runtime_error("the test window " + title + " was never mapped");
  // "ready 1234" gives 1234: the prefix is six characters long.
  w->pid_ = std::stoll(w->out_.lines(*ready).front().text.substr(6));
  return w;
}

std::vector<std::string> TestWindow::entries() const {
  std::vector<std::string> out;
  for (const auto& l : out_.lines())
    if (l.text.rfind("text ", 0) == 0) out.push_back(unescape(std::string_view(l.text).substr(5)));
  return out;
}

std::string TestWindow::entry() const {
  auto all = entries();
  return all.empty() ? std::string() : all.back();
}

std::optional<std::chrono::steady_clock::time_point> TestWindow::wait_entry(
    const std::string& text, std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  // The search begins at the first line, so a text the entry held before the call counts too, with
  // its earlier time. Each line that does not match moves `from` past it, and all waits share one
  // deadline.
  for (std::size_t from = 0;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto at = out_.wait_for("text ", from, left);
    if (!at) return std::nullopt;
    auto line = out_.lines(*at).front();
    if (unescape(std::string_view(line.text).substr(5)) == text) return line.at;
    from = *at + 1;
  }
}

std::optional<std::string> clipboard_text() {
  // The owner of the selection may not answer; after 5 s timeout ends xclip with a failing status,
  // which is reported below as no text.
  FILE* p = ::popen("timeout 5 xclip -selection clipboard -o 2>/dev/null", "r");
  if (!p) return std::nullopt;
  std::string out;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, p)) > 0;) out.append(chunk, n);
  if (::pclose(p) != 0) return std::nullopt;
  return out;
}

void Words::hear(std::string text) {
  std::lock_guard lock(shared_->m);
  shared_->text = std::move(text);
}

RecogniserScript Words::script() {
  // The script holds its own share of the text, so it outlives this object and still sees what
  // `hear` is told later.
  return [shared = shared_](RecogniserPeer& peer, const RecogniserFrame& frame) {
    if (!is_audio(frame)) return;
    const auto& frames = peer.received().frames;
    // Just one audio frame so far means this connection has not been answered; later frames get no
    // second result.
    if (std::count_if(frames.begin(), frames.end(), is_audio) != 1) return;
    std::string text;
    {
      std::lock_guard lock(shared->m);
      text = shared->text;
    }
    peer.send_text(result_json(text, true));
  };
}

void ProgramRoad::SetUp() {
  ProgramHome::SetUp();
  // The base class's skip has only ended its own SetUp; going on would start peers without a
  // display.
  if (IsSkipped()) return;
  auto started_wm = WindowManager::start();
  ASSERT_TRUE(started_wm) << started_wm.error().chain();
  wm = started_wm.take();

  // The recogniser comes before the service, which advertises its address; the sign-in and the
  // settings below need the service's address in turn.
  FakeRecogniser::Options ro;
  ro.script = words.script();
  auto rec = FakeRecogniser::start(std::move(ro));
  ASSERT_TRUE(rec) << rec.error().chain();
  recogniser = rec.take();
  ServiceOptions so;
  so.websocket_url = recogniser->url();
  auto svc = FakeService::start(so);
  ASSERT_TRUE(svc) << svc.error().chain();
  service = svc.take();

  // Signed in earlier: the session the service gave, kept where the program looks for it.
  auto stored = store_sign_in_to(*service);
  ASSERT_TRUE(stored) << stored.error().chain();
  fs::create_directories(settings_file().parent_path());
  json::Ordered settings = {
      {"account_email", service->options().email},
      {"onboarding_complete", true},
      {"start_at_login", false},
      {"save_dictations", true},
      {"base_url", service->base_url()}};
  if (hotkey_setting) settings["hotkey"] = *hotkey_setting;
  write_file(settings_file(), json::pretty(settings));

  auto fed = MicFeeder::open();
  ASSERT_TRUE(fed) << fed.error().chain();
  mic = fed.take();
  auto kb = XKeyboard::open();
  ASSERT_TRUE(kb) << kb.error().chain();
  keyboard = kb.take();

  const auto file = dir("home") / "copied.txt";
  write_file(file, std::string(kUsersText));
  // The absolute path replaces the test folder when Program::start joins the two. With -quiet
  // xclip stays in the foreground, so the process held here is the one serving the clipboard.
  auto xclip = Program::start("/usr/bin/xclip", {"-selection", "clipboard", "-i", "-quiet", file.string()});
  ASSERT_TRUE(xclip) << xclip.error().chain();
  users_clipboard.emplace(xclip.take());
  // xclip takes the selection some time after it starts, so wait until the text can be read back.
  ASSERT_TRUE(eventually([] { return clipboard_text() == kUsersText; }));
}

void ProgramRoad::TearDown() {
  // The X server outlives the test, and a key left down would still be held for the next one.
  if (key_down_) release();
  // A failure is read against what the program said.
  if (HasFailure() && program)
    for (const auto& line : program->lines()) std::fprintf(stderr, "program: %s\n", line.text.c_str());
  program.reset();
  windows.clear();
  users_clipboard.reset();
  forget_sign_in();
}

Watched& ProgramRoad::start_program() {
  program = std::make_unique<Watched>(launch({"--background"}));
  if (!program->wait_for(kStarted, 0, kProgramStart))
    throw std::runtime_error("the program did not start");
  return *program;
}

Watched& ProgramRoad::start_program_in_front() {
  program = std::make_unique<Watched>(launch());
  const auto pid = program->pid();
  // The log line shows that it runs, the front pid that its window is up; both are needed before
  // keys are sent.
  if (!program->wait_for(" starting", 0, kProgramStart) ||
      !eventually([&] { return front_pid() == pid; }, kProgramStart))
    throw std::runtime_error("the program's window did not come to the front");
  return *program;
}

TestWindow& ProgramRoad::open_window(const std::string& title) {
  windows.push_back(TestWindow::open(title));
  const auto pid = windows.back()->pid();
  if (!eventually([&] { return front_pid() == pid; }))
    throw std::runtime_error("the test window " + title + " did not come to the front");
  return *windows.back();
}

namespace {
os::FrontApps& front_apps() {
  static const auto apps = os::create_front_apps();
  return *apps;
}
}  // namespace

std::int64_t ProgramRoad::front_pid() const { return front_apps().front_pid(); }

bool ProgramRoad::bring_forward(std::int64_t pid) const {
  // Sent means only that the request went out; the window manager acts on it later, hence the
  // wait.
  return front_apps().activate(pid) == os::Activation::Sent &&
         eventually([&] { return front_pid() == pid; });
}

bool ProgramRoad::answers_on_accessibility_bus(std::int64_t pid) {
  static const auto probe = os::create_focus_probe();
  // The bus's launcher and the application's bridge may still be starting.
  return eventually([&] {
    // Any answer but a failed probe will do, even one that finds no focus. Each try gets 1 s, all
    // of them together about 20 s.
    return !std::holds_alternative<os::ProbeFailed>(probe->probe(pid, 1s));
  }, 20s);
}

void ProgramRoad::press() {
  keyboard->key(hotkey_x_key, true);
  // Remembered so that `TearDown` can let go of the key when a test ends early.
  key_down_ = true;
}

void ProgramRoad::release() {
  keyboard->key(hotkey_x_key, false);
  key_down_ = false;
}

void ProgramRoad::tap() {
  press();
  release();
}

bool ProgramRoad::listening(std::size_t n, std::chrono::milliseconds limit) {
  return recogniser->wait_until(
      [n](const std::vector<RecogniserConnection>& all) {
        // `n` counts from 1: for the second dictation two connections must exist and all[1] is
        // examined. Zero is not allowed.
        if (all.size() < n) return false;
        // A frame of silence is byte for byte a keep-alive: any binary frame is the microphone.
        const auto& frames = all[n - 1].frames;
        return std::any_of(frames.begin(), frames.end(), [](const RecogniserFrame& f) {
          return f.kind == RecogniserFrame::Kind::Binary;
        });
      },
      limit);
}

bool ProgramRoad::speak(const StereoAudio& audio) {
  mic->play(audio);
  // 0.2 s is 9,600 frames at 48 kHz. The result is false when writing takes longer than the
  // feeder's default limit of 20 s.
  return mic->wait_written(0.2);
}

bool ProgramRoad::stream_ended(std::size_t n, std::chrono::milliseconds limit) const {
  return recogniser->wait_until(
      [n](const std::vector<RecogniserConnection>& all) {
        return all.size() >= n && all[n - 1].ended;
      },
      limit);
}

std::vector<json::Value> ProgramRoad::kept(std::size_t n, std::chrono::milliseconds limit) const {
  (void)eventually([&] { return service->history().size() >= n; }, limit);
  // Returned even when the wait ran out, so the caller must check how many there are.
  return service->history();
}

std::vector<std::string> ProgramRoad::errors() const {
  return program ? program->holding("][ERROR] ") : std::vector<std::string>{};
}

std::optional<std::string> ProgramRoadBench::prepare() {
  SetUp();
  if (IsSkipped()) return std::string("needs the test command's peers");
  // Outside a running test, googletest records failed assertions in the ad hoc result, which is
  // where those of `SetUp` end up.
  const auto& result = ::testing::UnitTest::GetInstance()->ad_hoc_test_result();
  if (!result.Failed()) return std::nullopt;
  std::string why;
  for (int i = 0; i < result.total_part_count(); ++i) why += result.GetTestPartResult(i).message();
  return why;
}

}  // namespace velmorin::test
