// The real program on the dictation road, seen from outside as the user's desktop sees it: a
// fresh home signed in to the fake service (its bootstrap advertising the local recogniser, both
// on loopback in this process), F5 as the hotkey held on the X server with XTest, speech into the
// private audio server's pipe microphone, a GTK test window in front under a real window manager,
// and the user's own text on the clipboard, served by another X client.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "support/fake_recogniser.hpp"
#include "support/fake_service.hpp"
#include "support/mic_feeder.hpp"
#include "support/program.hpp"
#include "support/program_home.hpp"
#include "support/window_manager.hpp"
#include "support/x_keyboard.hpp"

namespace velmorin::test {

using namespace std::chrono_literals;

// A child program whose output lines are collected as they come, each with when it came.
class Watched {
 public:
  struct Line {
    std::string text;
    std::chrono::steady_clock::time_point at;
  };

  explicit Watched(Program program);
  ~Watched();  // stops reading; the program then gets SIGTERM
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;

  // Waits until a line from the `from`-th on holds `needle`; its index.
  std::optional<std::size_t> wait_for(std::string_view needle, std::size_t from = 0,
                                      std::chrono::milliseconds limit = 20s) const;
  std::size_t size() const;
  std::vector<Line> lines(std::size_t from = 0) const;
  // The lines from the `from`-th on that hold `needle`.
  std::vector<std::string> holding(std::string_view needle, std::size_t from = 0) const;
  int pid() const { return program_.pid(); }
  std::optional<int> wait_exit(std::chrono::milliseconds limit) { return program_.wait_exit(limit); }

 private:
  void read();

  Program program_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<Line> lines_;
  bool stop_ = false;
  std::thread reader_;
};

// velmorin-test-window: a GTK application whose text entry has the focus.
class TestWindow {
 public:
  // Started with the accessibility bridge on, as a desktop application has it.
  static std::unique_ptr<TestWindow> open(const std::string& title);

  std::int64_t pid() const { return pid_; }
  // What the entry holds now.
  std::string entry() const;
  // When the entry came to hold `text`; nothing when it did not within `limit`.
  std::optional<std::chrono::steady_clock::time_point> wait_entry(
      const std::string& text, std::chrono::milliseconds limit = 20s) const;
  // Every text the entry has held, in order.
  std::vector<std::string> entries() const;
  // How many times Escape has reached the window.
  std::size_t escapes() const { return out_.holding("key Escape").size(); }

 private:
  explicit TestWindow(Program p) : out_(std::move(p)) {}
  Watched out_;
  std::int64_t pid_ = 0;
};

// The CLIPBOARD selection as another X client reads it (nothing: no text there).
std::optional<std::string> clipboard_text();

// The recogniser's words, as the local recogniser answers each connection's first audio frame:
// whatever `hear` was last told.
class Words {
 public:
  void hear(std::string text);
  RecogniserScript script();

 private:
  struct Shared {
    std::mutex m;
    std::string text;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

class ProgramRoad : public ProgramHome {
 public:
  // The user's clipboard text before any dictation.
  static constexpr std::string_view kUsersText = "the user's own copied text";
  static constexpr std::uint64_t kDoubleTapMs = 400;

 protected:
  void SetUp() override;  // skips without the peers
  void TearDown() override;

  // Starts the program as it starts at login (the tray only); its output.
  Watched& start_program();
  // Starts it as a user does from the desktop's menu: once its window has come to the front.
  Watched& start_program_in_front();
  // A test window, waited for until it is the window in front.
  TestWindow& open_window(const std::string& title);
  // The pid of the application in front (0: none).
  std::int64_t front_pid() const;
  // Brings the application `pid` to the front and waits until it is there.
  bool bring_forward(std::int64_t pid) const;
  // Whether the application `pid` soon answers on the accessibility bus (its bridge is connected).
  static bool answers_on_accessibility_bus(std::int64_t pid);

  // The hotkey on the X server (F5 unless a test names another).
  void press();
  void release();
  void tap();
  // Waits until the program has started its `n`-th dictation (counted over its whole run) and
  // the microphone is streaming it to the recogniser; false when it did not.
  bool listening(std::size_t n, std::chrono::milliseconds limit = 20s);
  // Plays `audio` into the microphone, waiting until it and a little silence are taken.
  bool speak(const StereoAudio& audio);
  // The n-th (from 1) recogniser connection has ended.
  bool stream_ended(std::size_t n, std::chrono::milliseconds limit = 20s) const;
  // Waits until the service keeps `n` dictations; what it keeps.
  std::vector<json::Value> kept(std::size_t n, std::chrono::milliseconds limit = 20s) const;
  // The program's log lines with an error in them.
  std::vector<std::string> errors() const;

  // The settings file's hotkey, set before SetUp: none leaves it out, as a fresh install's file
  // has none; and the X key that is pressed for it.
  std::optional<json::Ordered> hotkey_setting = json::Ordered{
      {"id", "F5"}, {"modifiers", json::Ordered::array()}, {"double_tap_ms", kDoubleTapMs}};
  unsigned hotkey_x_key = xkey::kF5;

  std::unique_ptr<WindowManager> wm;
  std::unique_ptr<FakeRecogniser> recogniser;
  std::unique_ptr<FakeService> service;
  std::unique_ptr<MicFeeder> mic;
  std::unique_ptr<XKeyboard> keyboard;
  Words words;
  std::unique_ptr<Watched> program;
  std::vector<std::unique_ptr<TestWindow>> windows;
  // Another X client serving the user's text on the clipboard until it loses it.
  std::optional<Program> users_clipboard;

 private:
  bool key_down_ = false;
};

// The fixture outside a test (benchmarks): its set-up and tear-down called by hand.
class ProgramRoadBench : public ProgramRoad {
 public:
  void TestBody() override {}
  // Why the set-up failed; nothing when it did not.
  std::optional<std::string> prepare();
  void end() { TearDown(); }
};

}  // namespace velmorin::test
