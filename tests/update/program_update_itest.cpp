// The real program updating itself. It runs from a temporary copy of its folder, built in with
// a local update endpoint and a key made for the test; the update on offer is this program
// linked again at the next version (velmorin-desktop-next), as far as its built-in values go
// the same, and signed by Debian's minisign. The machine's trust store, inside a
// mount namespace of the program's own, holds the update server's certificate. The tray's
// update item asks for the update view, "Update now" is pressed on the keyboard, and the same
// process comes back as the new version.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/semver.hpp"
#include "base/version.hpp"
#include "context/built_in.hpp"
#include "os/process.hpp"
#include "support/program_home.hpp"
#include "support/update_server.hpp"
#include "support/window_manager.hpp"
#include "support/x_keyboard.hpp"
#include "support/x_query.hpp"
#include "support/x_windows.hpp"

namespace velmorin::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kCheckItem = "Check for updates\u2026";
constexpr std::string_view kDownloadPath = "/download/velmorin-desktop";
// Given to the page, once its window is up, to draw the view it was sent to; a press that comes
// too early is made again.
constexpr auto kPageDraws = 500ms;

// Replaces every `from` in `bytes` by `to`, of the same length; how many it replaced.
int patch(std::string& bytes, std::string_view from, std::string_view to) {
  EXPECT_EQ(from.size(), to.size());
  int n = 0;
  for (auto at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + to.size())) {
    bytes.replace(at, from.size(), to);
    ++n;
  }
  return n;
}

// The same for a long built-in text, which the compiler may keep as the 16-byte pieces its
// copy is made of: all whole pieces, then the last 16 bytes, overlapping the one before. A
// linker keeps them in order or, merging constants, each where it likes: then each piece is
// replaced where it lies, provided it lies in one place only.
int patch_text(std::string& bytes, std::string_view from, std::string_view to) {
  if (int n = patch(bytes, from, to); n > 0 || from.size() <= 16) return n;
  std::vector<std::size_t> starts;
  for (std::size_t at = 0; at + 16 <= from.size(); at += 16) starts.push_back(at);
  if (from.size() % 16 != 0) starts.push_back(from.size() - 16);
  auto pieces = [&](std::string_view t) {
    std::string out;
    for (auto at : starts) out += t.substr(at, 16);
    return out;
  };
  if (int n = patch(bytes, pieces(from), pieces(to)); n > 0) return n;
  for (auto at : starts) {
    const auto piece = from.substr(at, 16);
    const auto first = bytes.find(piece);
    if (first == std::string::npos || bytes.find(piece, first + 1) != std::string::npos) return 0;
  }
  for (auto at : starts) patch(bytes, from.substr(at, 16), to.substr(at, 16));
  return 1;
}

// An https address on the local server with exactly `length` characters, ending in the
// manifest's usual file name.
std::string local_endpoint(const UpdateServer& server, std::size_t length) {
  const std::string tail = "/releases/latest/download/latest.json";
  auto base = server.url("");
  EXPECT_LT(base.size() + tail.size() + 1, length);
  return base + "/" + std::string(length - base.size() - tail.size() - 1, 'u') + tail;
}

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

ino_t inode(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// How many descriptors `pid` holds once the number has stayed the same for two seconds (a
// starting program opens some late); the last number seen when it never settles in 20 s.
std::size_t settled_descriptors(pid_t pid) {
  auto count = [pid] {
    std::error_code ec;
    std::size_t n = 0;
    for (fs::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec), end; !ec && it != end;
         it.increment(ec))
      ++n;
    return n;
  };
  std::size_t last = count();
  int same = 0;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (same < 10 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(200ms);
    const std::size_t now = count();
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

// What `pid` holds, one descriptor a line, for a failure's message.
std::string descriptors(pid_t pid) {
  std::string out;
  std::error_code ec;
  for (fs::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code lec;
    out += it->path().filename().string() + " " + fs::read_symlink(it->path(), lec).string() + "\n";
  }
  return out;
}

bool asked_for(const UpdateServer& server, std::string_view path, std::size_t times = 1) {
  auto seen = server.requested();
  return static_cast<std::size_t>(std::count(seen.begin(), seen.end(), path)) >= times;
}

// The labels of the tray item's menu as the session bus shows them now, from a "registered BUS
// PATH" line of the watcher.
std::string tray_menu(const std::string& registered) {
  auto gdbus = os::find_program("gdbus");
  if (!gdbus) return {};
  auto fields = registered.substr(registered.find(' ') + 1);
  auto bus = fields.substr(0, fields.find(' '));
  auto path = fields.substr(fields.find(' ') + 1);
  auto menu = os::run_captured(*gdbus, {"call", "--session", "--dest", bus, "--object-path", path,
                                        "--method", "org.freedesktop.DBus.Properties.Get",
                                        "org.kde.StatusNotifierItem", "Menu"});
  if (!menu || !menu->success) return {};
  // "(<objectpath '/…'>,)"
  auto from = menu->out.find('\'') + 1;
  auto menu_path = menu->out.substr(from, menu->out.find('\'', from) - from);
  auto layout = os::run_captured(
      *gdbus, {"call", "--session", "--dest", bus, "--object-path", menu_path, "--method",
               "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"});
  return layout && layout->success ? layout->out : std::string();
}

class ProgramUpdate : public ProgramHome {
 protected:
  void SetUp() override {
    ProgramHome::SetUp();
    if (IsSkipped()) return;
    // The program's trust store is changed in a mount namespace of its own; that takes root.
    if (std::system("unshare --mount true >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "needs to make a mount namespace (run as root)";
  }
};

TEST_F(ProgramUpdate, TheTrayShowsTheUpdateAndUpdateNowRestartsAsTheNewVersion) {
  auto server = UpdateServer::start();
  ASSERT_TRUE(server) << server.error().chain();
  KeyPair key;
  const auto& built_in = context::built_in();
  ASSERT_EQ(built_in.updater_endpoints.size(), 1u);
  const std::string& endpoint = built_in.updater_endpoints.front();
  const std::string manifest_url = local_endpoint(**server, endpoint.size());
  const std::string manifest_path = manifest_url.substr((*server)->url("").size());
  ASSERT_EQ(key.encoded_pub().size(), built_in.updater_pubkey.size());

  // The programs as installed: the build's, without their debugging sections, their built-in
  // endpoint and key those of the test.
  const fs::path build = fs::read_symlink("/proc/self/exe").parent_path();
  auto installed = [&](const char* name, const fs::path& to) {
    auto objcopy = os::find_program("objcopy");
    EXPECT_TRUE(objcopy);
    if (!objcopy) return std::string();
    auto stripped =
        os::run_captured(*objcopy, {"--strip-debug", (build / name).string(), to.string()});
    EXPECT_TRUE(stripped && stripped->success) << name;
    std::string bytes = read_file(to);
    EXPECT_EQ(patch_text(bytes, endpoint, manifest_url), 1) << name;
    EXPECT_EQ(patch(bytes, built_in.updater_pubkey, key.encoded_pub()), 1) << name;
    return bytes;
  };
  TempDir folder;
  TempDir work;
  const fs::path program = folder.path() / "velmorin-desktop";
  const std::string old_bytes = installed("velmorin-desktop", program);
  const std::string new_bytes = installed("velmorin-desktop-next", work.path() / "next");
  ASSERT_FALSE(HasFailure());
  write_file(program, old_bytes);
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  const ino_t old_inode = inode(program);

  const std::string version = VELMORIN_NEXT_VERSION;
  ASSERT_GT(Version::parse(version).take(), Version::parse(kVersion).take());
  (*server)->serve(manifest_path,
                   {200, update_manifest(version, (*server)->url(kDownloadPath),
                                         key.sign(new_bytes, false, "velmorin " + version)),
                    "application/json"});
  (*server)->serve(std::string(kDownloadPath), {200, new_bytes});
  const fs::path trusted = root_.path() / "trusted.pem";
  write_file(trusted, (*server)->certificate());

  auto wm = WindowManager::start();
  ASSERT_TRUE(wm) << wm.error().chain();
  auto watcher = Program::start("velmorin-sni-watcher", {});
  ASSERT_TRUE(watcher) << watcher.error().chain();
  ASSERT_TRUE(watcher->read_until("watching", 10s));

  // At login: no install of its own, so the one that happens is the one asked for.
  auto started = Program::start(
      "/usr/bin/unshare",
      {"--mount", "--", "/bin/bash", "-c",
       // Without the descriptors this test holds, so that the program starts with its own only.
       "mount --bind \"$0\" /etc/ssl/certs/ca-certificates.crt || exit 1; "
       "for fd in $(ls /proc/$$/fd); do [ \"$fd\" -gt 2 ] && eval \"exec $fd>&-\"; done 2>/dev/null; "
       "exec \"$@\"",
       trusted.string(), program.string(), "--background"});
  ASSERT_TRUE(started) << started.error().chain();
  Program& p = *started;
  ASSERT_TRUE(said(p, fmt::format("Velmorin {} starting (at login)", kVersion)));
  auto registered = watcher->read_until("registered", kProgramStart);
  ASSERT_TRUE(registered);
  ASSERT_TRUE(watcher->read_until("menu-end", kProgramStart));
  const std::size_t first_start = settled_descriptors(p.pid());
  const std::string first_held = descriptors(p.pid());

  auto kb = XKeyboard::open();
  ASSERT_TRUE(kb) << kb.error().chain();
  const unsigned tab = keycode_of("Tab"), enter = keycode_of("Return");
  ASSERT_NE(tab, 0u);
  ASSERT_NE(enter, 0u);

  // Each click shows the main window at its update view and checks the manifest. The page
  // may still be loading, or "Not now" may have taken the key press: then the tray is asked
  // again. The first key stop of the update view is "Update now" once it offers the update.
  bool downloading = false;
  const auto until = std::chrono::steady_clock::now() + kProgramStart;
  for (std::size_t clicks = 1; !downloading && std::chrono::steady_clock::now() < until; ++clicks) {
    ASSERT_TRUE(watcher->write_line("click " + std::string(kCheckItem)));
    ASSERT_TRUE(eventually([&] { return asked_for(**server, manifest_path, clicks); }, 30s));
    // The check found the update: the tray's item is named after it.
    const auto retitled = fmt::format("Update to {}\u2026", version);
    EXPECT_TRUE(eventually(
        [&] { return tray_menu(*registered).find(retitled) != std::string::npos; }, 10s))
        << tray_menu(*registered);
    ASSERT_TRUE(eventually([] { return x_window_viewable("Velmorin"); }, kProgramStart));
    std::this_thread::sleep_for(kPageDraws);
    (*kb)->tap(tab);
    (*kb)->tap(enter);
    downloading = eventually([&] { return asked_for(**server, kDownloadPath); }, 5s);
  }
  ASSERT_TRUE(downloading) << "no download: \"Update now\" was not pressed, or it was refused";

  ASSERT_TRUE(said(p, fmt::format("updated to {}, restarting", version)));
  ASSERT_TRUE(said(p, fmt::format("Velmorin {} starting (at login)", version)));
  // Started in place, the new run holds no more than a first start does: nothing the old run
  // opened survives (a first start can hold one connection more than a restart, made once).
  ASSERT_TRUE(watcher->read_until("registered", kProgramStart));
  ASSERT_TRUE(watcher->read_until("menu-end", kProgramStart));
  EXPECT_LE(settled_descriptors(p.pid()), first_start)
      << "after the first start:\n" << first_held << "after the restart:\n" << descriptors(p.pid());
  // The same process, now running the new file in the program's folder.
  EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/exe", p.pid())), program);
  EXPECT_EQ(read_file(fmt::format("/proc/{}/exe", p.pid())), new_bytes);
  // Replaced by a rename: a new file at the old name, nothing left beside it.
  EXPECT_EQ(read_file(program), new_bytes);
  EXPECT_NE(inode(program), old_inode);
  EXPECT_EQ(entries(folder.path()), std::vector<std::string>{"velmorin-desktop"});
  EXPECT_EQ(::access(program.c_str(), X_OK), 0);
  EXPECT_NE(read_file(log_file()).find(fmt::format("updated to {}, restarting", version)),
            std::string::npos);
  EXPECT_TRUE(settings_intact());
}

}  // namespace
}  // namespace velmorin::test
