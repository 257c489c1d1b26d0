// The paste's platform layer on the private X server: the GTK clipboard read and taken by
// other X clients, the keystroke as another client's window sees it, the application in front
// under a real window manager, the accessibility probe, and the whole sequence into another
// application's text entry.

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include "base/log.hpp"
#include "os/clipboard_gtk.hpp"
#include "os/focus_probe.hpp"
#include "os/front_app.hpp"
#include "os/keystroke.hpp"
#include "paste/paste.hpp"
#include "platform/x11/focus.hpp"
#include "support/program.hpp"
#include "support/program_road.hpp"
#include "support/temp_dir.hpp"
#include "support/window_manager.hpp"
#include "support/x_keyboard.hpp"
#include "support/x_query.hpp"
#include "support/x_windows.hpp"

namespace velmorin::test {
namespace {

using namespace paste;

using namespace std::chrono_literals;

// GTK's main loop on a thread of its own, standing in for the shell's: every GTK call of the
// test is carried there (g_main_context_invoke) and waited for.
class GtkLoop final : public dictation::MainThread {
 public:
  static Result<std::shared_ptr<GtkLoop>> start() {
    auto loop = std::make_shared<GtkLoop>();
    std::promise<bool> ready;
    auto up = ready.get_future();
    loop->thread_ = std::thread([&ready] {
      if (!gtk_init_check(nullptr, nullptr)) {
        ready.set_value(false);
        return;
      }
      ready.set_value(true);
      gtk_main();
    });
    if (!up.get()) {
      loop->thread_.join();
      return Error("GTK could not open the display");
    }
    return loop;
  }
  ~GtkLoop() override {
    if (thread_.joinable()) {
      (void)post([] { gtk_main_quit(); });
      thread_.join();
    }
  }
  Result<void> post(UniqueFunction<void()> task) override {
    auto* carried = new UniqueFunction<void()>(std::move(task));
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run, carried, drop);
    return ok();
  }
  void call(const std::function<void()>& f) {
    std::promise<void> done;
    auto finished = done.get_future();
    (void)post([&] {
      f();
      done.set_value();
    });
    finished.get();
  }

 private:
  static gboolean run(gpointer data) {
    (*static_cast<UniqueFunction<void()>*>(data))();
    return G_SOURCE_REMOVE;
  }
  static void drop(gpointer data) { delete static_cast<UniqueFunction<void()>*>(data); }
  std::thread thread_;
};

// What another X client reads from the clipboard, line by line.
std::vector<std::string> read_by_xclip() {
  auto xclip = Program::start("/usr/bin/xclip", {"-selection", "clipboard", "-o"});
  if (!xclip) return {"<xclip: " + xclip.error().chain() + ">"};
  std::vector<std::string> lines;
  while (auto line = xclip->read_line(5s)) lines.push_back(*line);
  return lines;
}

// Another X client takes the clipboard with `text` and serves it until it loses it.
Program take_by_xclip(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file) << text;
  auto xclip = Program::start("/usr/bin/xclip", {"-selection", "clipboard", "-i", "-quiet", file.string()});
  EXPECT_TRUE(xclip) << xclip.error().chain();
  return std::move(xclip.value());
}

std::optional<std::string> read_here(GtkLoop& loop, os::Clipboard& clipboard) {
  std::promise<std::optional<std::string>> got;
  auto answer = got.get_future();
  loop.call([&] { clipboard.read_text([&](std::optional<std::string> t) { got.set_value(std::move(t)); }); });
  if (answer.wait_for(5s) != std::future_status::ready) return "<no answer>";
  return answer.get();
}

class OnX : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = GtkLoop::start();
    ASSERT_TRUE(started) << started.error().chain();
    loop = started.take();
    loop->call([&] {
      auto made = os::create_clipboard();
      ASSERT_TRUE(made) << made.error().chain();
      clipboard = made.take();
    });
    ASSERT_TRUE(clipboard);
  }
  void TearDown() override {
    if (clipboard) loop->call([&] { clipboard.reset(); });
  }

  TempDir dir;
  std::shared_ptr<GtkLoop> loop;
  std::shared_ptr<os::Clipboard> clipboard;
};

TEST_F(OnX, ClipboardIsReadBackAndTakenByAnotherClient) {
  const std::string text = "Patient is stable. ✓\nNo fever.\n";
  loop->call([&] { ASSERT_TRUE(clipboard->write_text(text)); });
  EXPECT_EQ(read_by_xclip(), (std::vector<std::string>{"Patient is stable. ✓", "No fever."}));
  EXPECT_EQ(read_here(*loop, *clipboard), text);
  EXPECT_EQ(clipboard->taken_elsewhere(), 0u);

  auto other = take_by_xclip(dir.path() / "copied.txt", "copied in the browser");
  EXPECT_TRUE(eventually([&] { return clipboard->taken_elsewhere() > 0; }));
  EXPECT_EQ(read_here(*loop, *clipboard), "copied in the browser");

  // Our own writes never count as takings.
  auto taken = clipboard->taken_elsewhere();
  loop->call([&] { ASSERT_TRUE(clipboard->write_text("one")); });
  loop->call([&] { ASSERT_TRUE(clipboard->write_text("two")); });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(clipboard->taken_elsewhere(), taken);
  EXPECT_EQ(read_by_xclip(), (std::vector<std::string>{}));  // "two" has no line break
  EXPECT_EQ(read_here(*loop, *clipboard), "two");
}

TEST_F(OnX, AClipboardOwnerThatDoesNotAnswerIsNotMistakenForOneWithoutText) {
  auto owner = take_by_xclip(dir.path() / "copied.txt", "the user's own text");
  ASSERT_TRUE(eventually([&] { return clipboard->taken_elsewhere() > 0; }));
  ::kill(owner.pid(), SIGSTOP);
  struct Resume {
    int pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{owner.pid()};

  log::Capture logs;
  auto focus = std::make_shared<platform::x11::Focus>(os::create_front_apps(), os::create_focus_probe());
  auto paster = Paster::create(Ports{loop, clipboard, os::create_keystroke(), focus, nullptr},
                               Timings{.settle = kSettle, .restore_delay = 200ms, .read_limit = 300ms});
  auto pasted = paster->paste_into("dictated words", 0);
  ASSERT_TRUE(pasted) << pasted.error().chain();
  EXPECT_TRUE(logs.contains("(previous contents: the clipboard's owner did not answer within 300 ms, "
                            "nothing to restore)"))
      << logs.text();
  // Nothing is owed: the user's text could not be read, so nothing can be given back.
  EXPECT_EQ(paster->debt().owed, std::nullopt);
  EXPECT_EQ(read_here(*loop, *clipboard), "dictated words");
}

// Asks this process's accessible root for its states over a bus connection of the test's own, as
// an assistive technology does; whether an answer came.
bool ask_our_root_from_outside() {
  auto call = [](GDBusConnection* bus, const char* name, const char* path, const char* iface,
                 const char* method, GVariant* args, const char* type) {
    return g_dbus_connection_call_sync(bus, name, path, iface, method, args, G_VARIANT_TYPE(type),
                                       G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  };
  gchar* session_address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!session_address) return false;
  const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* session = g_dbus_connection_new_for_address_sync(session_address, flags, nullptr, nullptr, nullptr);
  g_free(session_address);
  if (!session) return false;
  GVariant* address = call(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, "(s)");
  g_object_unref(session);
  if (!address) return false;
  const gchar* a11y_address = nullptr;
  g_variant_get(address, "(&s)", &a11y_address);
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(a11y_address, flags, nullptr, nullptr, nullptr);
  g_variant_unref(address);
  if (!bus) return false;
  bool answered = false;
  if (GVariant* apps = call(bus, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root",
                            "org.a11y.atspi.Accessible", "GetChildren", nullptr, "(a(so))")) {
    GVariantIter* it = nullptr;
    g_variant_get(apps, "(a(so))", &it);
    const gchar* name = nullptr;
    const gchar* path = nullptr;
    while (!answered && g_variant_iter_next(it, "(&s&o)", &name, &path)) {
      GVariant* pid = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixProcessID", g_variant_new("(s)", name), "(u)");
      if (!pid) continue;
      guint32 n = 0;
      g_variant_get(pid, "(u)", &n);
      g_variant_unref(pid);
      if (n != static_cast<guint32>(::getpid())) continue;
      GVariant* states = call(bus, name, path, "org.a11y.atspi.Accessible", "GetState", nullptr, "(au)");
      answered = states != nullptr;
      if (states) g_variant_unref(states);
    }
    g_variant_iter_free(it);
    g_variant_unref(apps);
  }
  g_object_unref(bus);
  return answered;
}

// Each time the toolkit's accessible root was asked for its states: whether the asking thread
// held the toolkit's main context (ran the toolkit's loop) then.
std::mutex g_served_m;
std::vector<bool> g_served;
AtkStateSet* (*g_ref_state_set)(AtkObject*) = nullptr;

AtkStateSet* recording_ref_state_set(AtkObject* object) {
  {
    std::lock_guard lock(g_served_m);
    g_served.push_back(g_main_context_is_owner(g_main_context_default()) != 0);
  }
  return g_ref_state_set(object);
}

// GTK's accessibility bridge serves assistive technologies from the toolkit's thread, also while
// the paste's probe is at work in the same process: the toolkit's code is not thread-safe.
TEST_F(OnX, TheToolkitAnswersAssistiveTechnologiesOnItsOwnThreadBesideTheProbe) {
  AtkObject* root = nullptr;
  loop->call([&] { root = atk_get_root(); });
  ASSERT_NE(root, nullptr) << "GTK's accessibility bridge is off";
  auto probe = os::create_focus_probe();
  loop->call([&] {
    auto* klass = ATK_OBJECT_GET_CLASS(root);
    g_ref_state_set = klass->ref_state_set;
    klass->ref_state_set = recording_ref_state_set;
  });
  for (int i = 0; i < 3; ++i) {
    (void)probe->probe(::getpid(), platform::x11::kProbeLimit);
    ASSERT_TRUE(ask_our_root_from_outside()) << "the accessibility bus or the bridge is not there";
  }
  loop->call([&] { ATK_OBJECT_GET_CLASS(root)->ref_state_set = g_ref_state_set; });
  std::lock_guard lock(g_served_m);
  ASSERT_FALSE(g_served.empty());
  for (bool on_the_toolkits_loop : g_served) EXPECT_TRUE(on_the_toolkits_loop);
}

TEST(Keystroke, ReachesAnotherClientAsControlVWithEveryKeyReleased) {
  auto witness = XWitness::open();
  ASSERT_TRUE(witness) << witness.error().chain();
  auto keys = os::create_keystroke();
  ASSERT_TRUE(keys->open());
  auto sent = keys->send_paste(0);
  ASSERT_TRUE(sent) << sent.error().chain();
  EXPECT_TRUE(sent->sent);

  const unsigned control = keycode_of("Control_L");
  const unsigned v = keycode_of("v");
  ASSERT_NE(v, 0u);
  using Key = XWitness::Key;
  EXPECT_EQ((*witness)->keys_until({control, false}),
            (std::vector<Key>{{control, true}, {v, true}, {v, false}, {control, false}}));
  EXPECT_EQ(keys_held(), std::vector<unsigned>{});
}

class UnderWindowManager : public OnX {
 protected:
  void SetUp() override {
    OnX::SetUp();
    auto started = WindowManager::start();
    ASSERT_TRUE(started) << started.error().chain();
    wm = started.take();
  }

  // A GTK application with a text entry; its pid once it is mapped.
  std::int64_t open_window(const std::string& title) {
    auto p = Program::start("velmorin-test-window", {title});
    EXPECT_TRUE(p) << p.error().chain();
    windows.push_back(std::make_unique<Program>(std::move(p.value())));
    auto line = windows.back()->read_line();
    EXPECT_TRUE(line && line->rfind("ready ", 0) == 0) << line.value_or("<nothing>");
    return windows.back()->pid();
  }
  // The next text the window's entry reports.
  std::optional<std::string> entry_text(std::size_t window, std::chrono::milliseconds limit = 5s) {
    auto line = windows[window]->read_line(limit);
    if (!line || line->rfind("text ", 0) != 0) return std::nullopt;
    return line->substr(5);
  }

  std::unique_ptr<WindowManager> wm;
  std::vector<std::unique_ptr<Program>> windows;
  std::shared_ptr<os::FrontApps> apps = os::create_front_apps();
};

TEST_F(UnderWindowManager, FindsTheFrontApplicationAndBringsItBack) {
  platform::x11::Focus focus(apps, os::create_focus_probe());
  auto first = open_window("first");
  ASSERT_TRUE(eventually([&] { return focus.capture_focus() == first; }));
  auto described = focus.describe_focus(first);
  EXPECT_EQ(described, fmt::format("velmorin-test-w (Velmorin-test-window, pid {})", first));

  auto second = open_window("second");
  ASSERT_TRUE(eventually([&] { return focus.capture_focus() == second; }));
  EXPECT_EQ(apps->activate(first), os::Activation::Sent);
  EXPECT_TRUE(eventually([&] { return focus.capture_focus() == first; }));
  EXPECT_EQ(apps->activate(999999), os::Activation::NotRunning);
  EXPECT_EQ(focus.describe_focus(999999), "pid 999999 (no longer running)");
}

TEST_F(UnderWindowManager, ProbesTheFocusedEntry) {
  auto probe = os::create_focus_probe();
  auto pid = open_window("probed");
  os::Probed got = os::ProbeFailed{"never asked"};
  // The accessibility bus may still be starting for the first questions.
  bool answered = eventually([&] {
    got = probe->probe(pid, platform::x11::kProbeLimit);
    return std::holds_alternative<os::FocusedElement>(got);
  });
  ASSERT_TRUE(answered) << (std::holds_alternative<os::ProbeFailed>(got)
                                ? std::get<os::ProbeFailed>(got).why
                                : std::string("nothing focused"));
  auto element = std::get<os::FocusedElement>(got);
  EXPECT_EQ(element.role, "text");
  EXPECT_TRUE(element.editable);
  EXPECT_EQ(platform::x11::field_of(element), platform::Field::Text);
}

// The keystroke for a target goes out only while that application has the keyboard.
TEST_F(UnderWindowManager, TheKeystrokeForATargetGoesOnlyIntoIt) {
  auto behind = TestWindow::open("behind");
  auto front = TestWindow::open("front");
  ASSERT_TRUE(eventually([&] { return apps->front_pid() == front->pid(); }));
  loop->call([&] { ASSERT_TRUE(clipboard->write_text("typed")); });
  auto keys = os::create_keystroke();
  ASSERT_TRUE(keys->open());

  auto refused = keys->send_paste(behind->pid());
  ASSERT_TRUE(refused) << refused.error().chain();
  EXPECT_FALSE(refused->sent);
  EXPECT_EQ(refused->front, front->pid());
  auto sent = keys->send_paste(front->pid());
  ASSERT_TRUE(sent) << sent.error().chain();
  EXPECT_TRUE(sent->sent);
  EXPECT_TRUE(front->wait_entry("typed", 5s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(front->entries(), std::vector<std::string>{"typed"});
  EXPECT_EQ(behind->entries(), std::vector<std::string>{});
  EXPECT_EQ(keys_held(), std::vector<unsigned>{});
}

TEST_F(UnderWindowManager, PastesIntoTheTargetAndRestoresTheUsersText) {
  auto probe = os::create_focus_probe();
  auto focus = std::make_shared<platform::x11::Focus>(apps, probe);
  auto target = open_window("target");
  ASSERT_TRUE(eventually([&] { return focus->capture_focus() == target; }));
  auto users = take_by_xclip(dir.path() / "users.txt", "the user's own text\n");
  ASSERT_TRUE(eventually([&] { return read_by_xclip() == std::vector<std::string>{"the user's own text"}; }));

  auto other = open_window("other");
  ASSERT_TRUE(eventually([&] { return focus->capture_focus() == other; }));
  auto paster = Paster::create(Ports{loop, clipboard, os::create_keystroke(), focus, nullptr},
                               Timings{.settle = kSettle, .restore_delay = 200ms});
  auto pasted = paster->paste_into("dictated words", target);
  ASSERT_TRUE(pasted) << pasted.error().chain();
  EXPECT_EQ(entry_text(0), "dictated words");
  EXPECT_EQ(entry_text(1, 300ms), std::nullopt) << "the other window got the text";
  EXPECT_TRUE(eventually([&] { return read_by_xclip() == std::vector<std::string>{"the user's own text"}; }));

  // The target goes away: nothing is typed into the window now in front.
  windows.erase(windows.begin());
  ASSERT_TRUE(eventually([&] { return focus->capture_focus() == other; }));
  auto refused = paster->paste_into("clinical note", target);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            fmt::format("the front application changed (now velmorin-test-w (Velmorin-test-window, pid {}))", other));
  EXPECT_EQ(entry_text(0, 300ms), std::nullopt);
  EXPECT_EQ(read_here(*loop, *clipboard), "clinical note");
}

// Sleeps the settle; holds every restore until released.
class HeldRestores final : public Sleeper {
 public:
  void sleep(std::chrono::nanoseconds d) override {
    if (d != kRestoreDelay) {
      std::this_thread::sleep_for(d);
      return;
    }
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return released_; });
  }
  void release() {
    {
      std::lock_guard lock(m_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool released_ = false;
};

// A window that takes the focus at any moment of a paste (a chat window, a notification, brought
// forward as a pager does): the dictation goes to the target or stays on the clipboard, never
// into that window. Its activation is sent at offsets spread over the whole paste, from its start
// past the keystroke.
TEST_F(UnderWindowManager, AWindowThatTakesTheFocusMidPasteNeverGetsTheText) {
  auto target = TestWindow::open("target");
  ASSERT_TRUE(eventually([&] { return apps->front_pid() == target->pid(); }));
  auto other = TestWindow::open("other");
  ASSERT_TRUE(eventually([&] { return apps->front_pid() == other->pid(); }));
  auto focus = std::make_shared<platform::x11::Focus>(apps, os::create_focus_probe());
  // The settle is real; the restores wait until the end, so that none of them can put an earlier
  // text back before a slow target has asked for its own.
  auto sleeper = std::make_shared<HeldRestores>();
  auto paster = Paster::create(Ports{loop, clipboard, os::create_keystroke(), focus, sleeper});
  // The other window's activation, from a client of its own.
  auto pager = os::create_front_apps();

  using Clock = std::chrono::steady_clock;
  constexpr int kRuns = 7;
  constexpr int kSteps = 31;  // 0 to 300 ms in 10 ms steps, each run shifted within the step
  std::string typed;
  int pasted = 0, refused = 0, astray = 0, during = 0;
  for (int i = 0; i < kRuns * kSteps; ++i) {
    const auto offset = std::chrono::microseconds((i % kSteps) * 10'000 + (i / kSteps) * 10'000 / kRuns);
    SCOPED_TRACE(fmt::format("attempt {}, the other window activated {} us into the paste", i,
                             offset.count()));
    ASSERT_EQ(apps->activate(target->pid()), os::Activation::Sent);
    ASSERT_TRUE(eventually([&] { return apps->front_pid() == target->pid(); }))
        << "in front: " << apps->front_pid() << ", the target " << target->pid() << ", the other "
        << other->pid() << "; focus on " << x_focus_title() << ", active " << x_active_title();
    const std::string text = fmt::format("[{}]", i);
    const auto astray_before = other->entries().size();

    const auto start = Clock::now();
    std::optional<Clock::time_point> activated;
    std::thread activating([&] {
      std::this_thread::sleep_until(start + offset);
      activated = Clock::now();
      (void)pager->activate(other->pid());
    });
    auto got = paster->paste_into(text, target->pid());
    const auto returned = Clock::now();
    activating.join();
    // Asked again and waited for, so that the window manager has carried the first ask out (the
    // paste's own focus hop may have come after it) before the next attempt.
    ASSERT_EQ(pager->activate(other->pid()), os::Activation::Sent);
    ASSERT_TRUE(eventually([&] { return apps->front_pid() == other->pid(); }));
    // X times count milliseconds: the target's activation must carry a later one than the other
    // window's own answer to its hand-over, which a loaded toolkit sends late.
    std::this_thread::sleep_for(2ms);
    if (*activated < returned) ++during;

    if (!got) {
      ++refused;
      EXPECT_EQ(got.error().message().rfind("the front application changed (now ", 0), 0u)
          << got.error().chain();
      // Nothing had moved the focus when the paste ended: there was no reason to refuse.
      EXPECT_LT(*activated, returned) << "refused though the focus had not moved";
      continue;
    }
    ++pasted;
    const std::string expected = typed + text;
    // Whichever window the keystroke reached asks for the clipboard and shows the text.
    ASSERT_TRUE(eventually([&] { return target->entry() == expected || other->entries().size() > astray_before; }, 10s))
        << "the keystroke reached neither window; the target holds " << target->entry();
    if (target->entry() == expected) {
      typed = expected;
    } else {
      ++astray;
      ADD_FAILURE() << "the other window got " << other->entry() << "; the paste answered "
                    << platform::name(*got);
    }
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(astray, 0) << "of " << pasted << " pastes, " << refused << " refused";
  EXPECT_EQ(other->entries(), std::vector<std::string>{}) << "the other window got text";
  EXPECT_EQ(target->entry(), typed);
  EXPECT_GT(pasted, 0);
  EXPECT_GT(during, kRuns * kSteps / 3) << "the activations missed the pastes";
  EXPECT_EQ(keys_held(), std::vector<unsigned>{});
  sleeper->release();
  paster->settle(5s);
}

}  // namespace
}  // namespace velmorin::test
