// Memory of the built program and of every process it started (its web and network processes),
// signed in against the fake service, at the moments a user lives with:
//   BM_AtLogin          started at login: the tray only, 5 s after the start
//   BM_WindowClosed     a start from the desktop, its web-app window then closed, 5 s later
//   BM_SignedInStart    a start from the desktop, its web-app window open, 5 s later
//   BM_AfterUse         the web-app window and the main window (the tray's Settings…) shown, one
//                       held dictation into another application; then both windows closed and
//                       10 s idle
//   BM_LongRun          started at login, 150 held dictations into another application, figures
//                       after 0, 50, 100 and 150 of them (each 5 s after the last dictation)
// Needs the peers:
//   source scripts/peers.sh; peers_start; build/release/bench_program_memory; peers_stop
//
// Each moment prints a line per process: its pid, its role, RSS (VmRSS of /proc/PID/status),
// PSS (/proc/PID/smaps_rollup: each page shared among all the processes of the machine that
// map it) and its own PSS (each page shared among the program's processes alone, from the page
// frames of /proc/PID/pagemap; readable as root, else the PSS stands), by kind of mapping.
// Other programs using the same libraries (WebKit's processes of other programs, tests run
// beside) lower the PSS by tens of MB and change it from run to run; the own PSS is what the
// program costs by itself, and what the figures compare. MB are 2^20 bytes.
// Roles: "program"; "network local"/"network site" (the network process of the local pages'
// context, the one with the site's data folder open); "web site" (connected to the site's
// network process); "web local" with the local views it holds when it can be told (one process
// for the bar, the strip and the main page, in the order the program builds them).
// Each moment is measured against the web engine's own floor, measured in the same run and
// the same way: velmorin-webkit-floor (bench/floor/), a minimal WebKitGTK program with the
// views the moment keeps and the program's drawing settings: one hidden view (at login, and
// the long run, where the bar is the only view) or two views in two contexts, each with a data
// folder of its own (the local pages' and the site's), hidden or shown as the web-app window is.
// Counters per moment (a prefix names the moment where a benchmark has several):
//   "processes"          the program and its descendants
//   "own_pss_MB"         their summed own PSS; "total_pss_MB" their summed PSS
//   "program_MB", "local_web_MB", "site_web_MB", "network_MB"  own PSS by role
//   "floor_MB"           the floor's own PSS; "over_floor_MB" the program's above it
// and, of BM_AfterUse, how long the tray's "Settings…" takes to bring the main window up, in ms,
// until it is on the screen ("shown") and until its page has painted ("painted"): the first
// time ("main_first_…", the window built then) and once it is built ("main_again_…"); and how
// long the program opened again takes to bring its closed web-app window back ("webapp_again_…").
#include <benchmark/benchmark.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/program_road.hpp"
#include "support/x_windows.hpp"

namespace {

using namespace velmorin;
using namespace velmorin::test;
namespace fs = std::filesystem;

// Long enough for the views' first loads and the start's own fetches to be over.
constexpr auto kSettle = std::chrono::seconds(5);
constexpr auto kIdle = std::chrono::seconds(10);
constexpr int kLongRun = 150;
constexpr int kLongRunStep = 50;
constexpr double kMB = 1024.0 * 1024.0;
const std::string kWindowTitle = "Velmorin";
const std::string kBar = "Velmorin Dictation";

// A field of /proc/PID/{file} in kB ("VmRSS:", "Pss:"), in bytes; 0 when it cannot be read.
double field_bytes(int pid, const char* file, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(field.size())) * 1024.0;
  return 0.0;
}

std::string comm_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

int parent_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');  // the name may hold spaces and parentheses
  if (close == std::string::npos) return 0;
  char state = 0;
  int parent = 0;
  if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2) return 0;
  return parent;
}

std::vector<int> descendants(int root) {
  std::vector<int> all, out{root};
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") == std::string::npos) all.push_back(std::stoi(name));
  }
  for (std::size_t i = 0; i < out.size(); ++i)
    for (int pid : all)
      if (parent_of(pid) == out[i]) out.push_back(pid);
  out.erase(out.begin());
  std::sort(out.begin(), out.end());
  return out;
}

// What the descriptors of `pid` point at ("socket:[123]", paths).
std::vector<std::string> descriptors(int pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code link;
    auto target = fs::read_symlink(it->path(), link);
    if (!link) out.push_back(target.string());
  }
  return out;
}

std::set<unsigned> socket_inodes(int pid) {
  std::set<unsigned> out;
  for (const auto& d : descriptors(pid))
    if (d.rfind("socket:[", 0) == 0) out.insert(static_cast<unsigned>(std::stoul(d.substr(8))));
  return out;
}

// Every Unix socket's peer, by inode (the kernel's socket diagnostics).
// The netlink macros are C casts.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wsign-conversion"
#pragma GCC diagnostic ignored "-Wcast-align"
std::map<unsigned, unsigned> unix_peers() {
  std::map<unsigned, unsigned> peers;
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return peers;
  struct {
    nlmsghdr h;
    unix_diag_req r;
  } ask{};
  ask.h.nlmsg_len = sizeof ask;
  ask.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.r.sdiag_family = AF_UNIX;
  ask.r.udiag_states = ~0U;
  ask.r.udiag_show = UDIAG_SHOW_PEER;
  if (::send(fd, &ask, sizeof ask, 0) != static_cast<ssize_t>(sizeof ask)) {
    ::close(fd);
    return peers;
  }
  std::vector<char> buf(1 << 16);
  for (bool done = false; !done;) {
    const auto n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    auto left = static_cast<unsigned>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      auto* m = static_cast<unix_diag_msg*>(NLMSG_DATA(h));
      auto attrs = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *m));
      for (auto* a = reinterpret_cast<rtattr*>(m + 1); RTA_OK(a, attrs); a = RTA_NEXT(a, attrs))
        if (a->rta_type == UNIX_DIAG_PEER)
          peers[m->udiag_ino] = *static_cast<unsigned*>(RTA_DATA(a));
    }
  }
  ::close(fd);
  return peers;
}
#pragma GCC diagnostic pop

bool connected(const std::set<unsigned>& a, const std::set<unsigned>& b,
               const std::map<unsigned, unsigned>& peers) {
  for (unsigned s : a)
    if (auto it = peers.find(s); it != peers.end() && b.count(it->second)) return true;
  return false;
}

struct Proc {
  int pid = 0;
  std::string role;
  double rss = 0, pss = 0;
  // PSS as if no other program mapped the same pages: each page shared only among the
  // program's own processes. Other programs on the machine (more web processes of the same
  // libraries, say) lower the PSS; they do not change this.
  double own = 0;
  // Where its own PSS lies, by kind of mapping: "anonymous" (the JavaScript heap and malloc's
  // arenas among them), "heap" (brk), "memfd" and "shm" (shared buffers, painted tiles among
  // them), "files" (libraries, fonts, caches on disk).
  std::map<std::string, double> kinds;
};

struct Mapping {
  std::uint64_t start = 0, end = 0;
  std::string kind;
  double pss = 0, rss = 0;
};

std::vector<Mapping> mappings(int pid) {
  std::vector<Mapping> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  for (std::string line; std::getline(in, line);) {
    if (!out.empty() && line.rfind("Pss:", 0) == 0) out.back().pss = std::stod(line.substr(4)) * 1024.0;
    if (!out.empty() && line.rfind("Rss:", 0) == 0) out.back().rss = std::stod(line.substr(4)) * 1024.0;
    // A mapping's header: "start-end perms offset dev inode [path]". Field names are
    // capitalised; addresses are written in lower case.
    const auto first = static_cast<unsigned char>(line.empty() ? 'X' : line[0]);
    if (!std::isxdigit(first) || std::isupper(first)) continue;
    Mapping m;
    char* after = nullptr;
    m.start = std::strtoull(line.c_str(), &after, 16);
    m.end = std::strtoull(after + 1, nullptr, 16);
    std::size_t at = 0;
    for (int field = 0; field < 5 && at != std::string::npos; ++field) {
      at = line.find_first_not_of(' ', at);
      at = at == std::string::npos ? at : line.find(' ', at);
    }
    const auto from = at == std::string::npos ? at : line.find_first_not_of(' ', at);
    const std::string path = from == std::string::npos ? "" : line.substr(from);
    if (path.empty() || path == "[stack]" || path.rfind("[anon", 0) == 0) m.kind = "anonymous";
    else if (path == "[heap]") m.kind = "heap";
    else if (path.rfind("/memfd:", 0) == 0) m.kind = "memfd";
    else if (path.rfind("/dev/shm", 0) == 0 || path.rfind("/SYSV", 0) == 0) m.kind = "shm";
    else if (path[0] == '/') m.kind = "files";
    else m.kind = "other";
    out.push_back(std::move(m));
  }
  return out;
}

constexpr std::uint64_t kPage = 4096;

// The page frames of a mapping's resident pages (empty when the kernel hides them).
std::vector<std::uint64_t> frames(int pagemap, const Mapping& m) {
  std::vector<std::uint64_t> entries((m.end - m.start) / kPage), out;
  const auto bytes = static_cast<ssize_t>(entries.size() * sizeof(std::uint64_t));
  if (::pread(pagemap, entries.data(), static_cast<std::size_t>(bytes),
              static_cast<off_t>(m.start / kPage * sizeof(std::uint64_t))) != bytes)
    return out;
  for (auto e : entries) {
    const auto frame = e & ((std::uint64_t{1} << 55) - 1);
    if ((e >> 63 & 1) != 0 && frame != 0) out.push_back(frame);
  }
  return out;
}

// Fills in each process's RSS, PSS and own PSS. Anonymous memory is private to its process
// (the web processes are started afresh, not forked), so its PSS is its own; every other
// mapping's resident pages are counted by frame among the processes of `procs` alone.
void weigh(std::vector<Proc>& procs) {
  std::map<std::uint64_t, int> sharers;
  // Per process: each kind's frames, without repeats.
  std::vector<std::map<std::string, std::set<std::uint64_t>>> framed(procs.size());
  for (std::size_t i = 0; i < procs.size(); ++i) {
    auto& p = procs[i];
    p.rss = field_bytes(p.pid, "status", "VmRSS:");
    p.pss = field_bytes(p.pid, "smaps_rollup", "Pss:");
    const int pagemap = ::open(("/proc/" + std::to_string(p.pid) + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
    std::set<std::uint64_t> seen;
    for (const auto& m : mappings(p.pid)) {
      auto f = m.rss == 0 || m.kind == "anonymous" || m.kind == "heap" || pagemap < 0
                   ? std::vector<std::uint64_t>{}
                   : frames(pagemap, m);
      if (f.empty()) {  // private, or the kernel hides the frames: the mapping's PSS stands
        p.kinds[m.kind] += m.pss;
        continue;
      }
      for (auto frame : f)
        if (seen.insert(frame).second) {
          framed[i][m.kind].insert(frame);
          ++sharers[frame];
        }
    }
    if (pagemap >= 0) ::close(pagemap);
  }
  for (std::size_t i = 0; i < procs.size(); ++i) {
    auto& p = procs[i];
    for (const auto& [kind, set] : framed[i])
      for (auto frame : set) p.kinds[kind] += static_cast<double>(kPage) / sharers[frame];
    for (const auto& [kind, bytes] : p.kinds) p.own += bytes;
  }
}

struct Figures {
  std::vector<Proc> procs;
  double total(double Proc::*field) const {
    double t = 0;
    for (const auto& p : procs) t += p.*field;
    return t;
  }
  double own_of(std::string_view prefix) const {
    double t = 0;
    for (const auto& p : procs)
      if (p.role.rfind(prefix, 0) == 0) t += p.own;
    return t;
  }
};

// The local views of each local web process, the processes in the order the program starts them.
using LocalViews = std::vector<std::vector<std::string>>;

// The program and its descendants now, each with its role.
Figures measure(int program, const LocalViews& local_views) {
  Figures f;
  f.procs.push_back(Proc{program, "program", 0, 0, 0, {}});
  const auto children = descendants(program);
  const auto peers = unix_peers();
  std::optional<int> site_network;
  for (int pid : children)
    if (comm_of(pid).rfind("WebKitNetwork", 0) == 0)
      for (const auto& d : descriptors(pid))
        if (d.find("/site/") != std::string::npos) site_network = pid;
  const auto site_sockets = site_network ? socket_inodes(*site_network) : std::set<unsigned>{};
  std::vector<std::size_t> local;
  for (int pid : children) {
    const auto comm = comm_of(pid);
    std::string role = comm;
    if (comm.rfind("WebKitNetwork", 0) == 0) {
      role = site_network == pid ? "network site" : "network local";
    } else if (comm.rfind("WebKitWeb", 0) == 0) {
      const bool site = site_network && connected(socket_inodes(pid), site_sockets, peers);
      role = site ? "web site" : "web local";
      if (!site) local.push_back(f.procs.size());
    }
    f.procs.push_back(Proc{pid, role, 0, 0, 0, {}});
  }
  weigh(f.procs);
  // Process ids grow in the order the processes start.
  if (local.size() == local_views.size())
    for (std::size_t i = 0; i < local.size(); ++i)
      f.procs[local[i]].role += " (" + fmt::format("{}", fmt::join(local_views[i], ", ")) + ")";
  return f;
}

void print_lines(const Figures& f) {
  for (const auto& p : f.procs) {
    std::string kinds;
    for (const auto& [kind, bytes] : p.kinds)
      if (bytes >= 0.05 * kMB) kinds += fmt::format(" {} {:.1f}", kind, bytes / kMB);
    std::printf("  %7d  %-34s RSS %6.1f  PSS %6.1f  own PSS %6.1f MB (%s )\n", p.pid,
                p.role.c_str(), p.rss / kMB, p.pss / kMB, p.own / kMB, kinds.c_str());
  }
  std::printf("  total: PSS %.1f MB, own PSS %.1f MB, %zu processes\n", f.total(&Proc::pss) / kMB,
              f.total(&Proc::own) / kMB, f.procs.size());
}

// The views of the web engine's floor.
enum class FloorViews { OneHidden, TwoHidden, TwoShown };

const char* describe(FloorViews v) {
  switch (v) {
    case FloorViews::OneHidden: return "one hidden view";
    case FloorViews::TwoHidden: return "two contexts, hidden";
    case FloorViews::TwoShown: return "two contexts, shown";
  }
  return "";
}

struct Floor {
  FloorViews views;
  Figures figures;
};

void report(benchmark::State& state, const std::string& moment, const Figures& f,
            const Floor& floor, const std::string& prefix = "") {
  std::printf("%s\n", moment.c_str());
  print_lines(f);
  const double own = f.total(&Proc::own), base = floor.figures.total(&Proc::own);
  std::printf("  floor (%s): own PSS %.1f MB; over the floor: %.1f MB\n", describe(floor.views),
              base / kMB, (own - base) / kMB);
  std::fflush(stdout);
  state.counters[prefix + "floor_MB"] = base / kMB;
  state.counters[prefix + "over_floor_MB"] = (own - base) / kMB;
  state.counters[prefix + "processes"] = static_cast<double>(f.procs.size());
  state.counters[prefix + "total_pss_MB"] = f.total(&Proc::pss) / kMB;
  state.counters[prefix + "own_pss_MB"] = f.total(&Proc::own) / kMB;
  state.counters[prefix + "program_MB"] = f.own_of("program") / kMB;
  state.counters[prefix + "local_web_MB"] = f.own_of("web local") / kMB;
  state.counters[prefix + "site_web_MB"] = f.own_of("web site") / kMB;
  state.counters[prefix + "network_MB"] = f.own_of("network") / kMB;
}

// A fresh home signed in to the fake service, its program started the way each moment needs.
class Home final : public ProgramRoadBench {
 public:
  // Started at login: the tray only.
  std::optional<std::string> at_login() {
    try {
      start_program();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return bar_built();
  }

  // Started from the desktop: the web-app window on the screen.
  std::optional<std::string> from_desktop() {
    program = std::make_unique<Watched>(launch());
    if (!eventually([] { return x_window_viewable(kWindowTitle); }, kProgramStart))
      return std::string("the web-app window never showed");
    return bar_built();
  }

  std::optional<std::string> close_windows(int n) {
    if (x_close_windows(kWindowTitle) != n ||
        !eventually([] { return !x_window_viewable(kWindowTitle); }))
      return fmt::format("the {} windows did not close", n);
    return std::nullopt;
  }

  // The tray's "Settings…": the main window comes up. How long from the click until it was on
  // the screen and until its page had painted is kept in `shown_ms` and `painted_ms`.
  std::optional<std::string> open_settings() {
    std::set<unsigned long> others;
    if (!main_window_)
      for (const auto& w : x_windows_titled(kWindowTitle)) others.insert(w.id);
    const auto clicked = std::chrono::steady_clock::now();
    if (!watcher_ || !watcher_->write_line("click Settings\xE2\x80\xA6") ||
        !watcher_->read_until("clicked", std::chrono::seconds(10)))
      return std::string("the tray's Settings… could not be clicked");
    auto since = [&] {
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - clicked).count();
    };
    const auto until = clicked + kProgramStart;
    while (!main_viewable(others)) {
      if (std::chrono::steady_clock::now() > until) return std::string("the main window never showed");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    shown_ms = since();
    while (!painted(*main_window_)) {
      if (std::chrono::steady_clock::now() > until) return std::string("the main page never painted");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    painted_ms = since();
    return std::nullopt;
  }

  // The program opened again from the desktop while it runs, signed in: its web-app window,
  // built already and closed, comes back. Timed as `open_settings`.
  std::optional<std::string> open_webapp_again() {
    if (!main_window_) return std::string("the main window was never found");
    const auto clicked = std::chrono::steady_clock::now();
    Program again = launch();
    auto since = [&] {
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - clicked).count();
    };
    const auto until = clicked + kProgramStart;
    std::optional<unsigned long> webapp;
    while (!webapp) {
      for (const auto& w : x_windows_titled(kWindowTitle))
        if (w.id != *main_window_ && w.viewable) webapp = w.id;
      if (std::chrono::steady_clock::now() > until) return std::string("the web-app window never came back");
      if (!webapp) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    shown_ms = since();
    while (!painted(*webapp)) {
      if (std::chrono::steady_clock::now() > until) return std::string("the web-app page never painted");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    painted_ms = since();
    if (!again.wait_exit(std::chrono::seconds(10))) return std::string("the second start did not end");
    return std::nullopt;
  }

  double shown_ms = 0, painted_ms = 0;

  // A tray host for the program: started before it.
  std::optional<std::string> watch_tray() {
    auto w = Program::start("velmorin-sni-watcher", {});
    if (!w) return w.error().chain();
    watcher_.emplace(w.take());
    if (!watcher_->read_until("watching", std::chrono::seconds(10)))
      return std::string("the tray watcher did not start");
    return std::nullopt;
  }

  // The application the dictations go into, in front.
  std::optional<std::string> open_notes() {
    try {
      notes_ = &open_window("notes");
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    auto spoken = speech("blood pressure is normal");
    if (!spoken) return spoken.error().chain();
    spoken_ = spoken.take();
    return std::nullopt;
  }

  // The n-th hold dictation of the run (from 1), typed into the notes and the clipboard given
  // back; what went wrong, if anything.
  std::optional<std::string> dictate(int n) {
    const std::string text = fmt::format("Dictation number {}.", n);
    words.hear(text);
    press();
    if (!listening(static_cast<std::size_t>(n))) return std::string("the dictation did not start");
    if (!speak(spoken_)) return std::string("the microphone was not fed");
    const auto mark = program->size();
    release();
    typed_ += text;
    if (!notes_->wait_entry(typed_)) return fmt::format("dictation {} never reached the entry", n);
    if (!program->wait_for("paste: previous clipboard contents restored", mark, std::chrono::seconds(10)))
      return std::string("the clipboard was not restored");
    if (!stream_ended(static_cast<std::size_t>(n))) return std::string("the recogniser stream did not end");
    if (!eventually([] { return !x_window_viewable(kBar); })) return std::string("the bar stayed");
    return std::nullopt;
  }

  // The web engine's floor with `views`, measured as the program is, under the same peers and
  // settings: started, its pages loaded, the same settling time, then ended.
  std::optional<std::string> measure_floor(FloorViews views) {
    const auto folder = dir("data") / fmt::format("floor-{}", floors_.size());
    std::vector<std::string> args = {folder.string(), views == FloorViews::OneHidden ? "1" : "2"};
    if (views != FloorViews::OneHidden) args.push_back(views == FloorViews::TwoShown ? "shown" : "hidden");
    auto started = Program::start("velmorin-webkit-floor", args);
    if (!started) return started.error().chain();
    Program floor = started.take();
    if (!floor.read_until("ready", kProgramStart)) return std::string("the floor's pages never loaded");
    if (views == FloorViews::TwoShown && !eventually([] { return x_window_viewable("floor"); }))
      return std::string("the floor's window never showed");
    std::this_thread::sleep_for(kSettle);
    floors_.push_back(Floor{views, measure(floor.pid(), {{"floor"}})});
    std::printf("floor: %s, 5 s\n", describe(views));
    print_lines(floors_.back().figures);
    std::fflush(stdout);
    return std::nullopt;
  }

  const Floor& floor(FloorViews views) const {
    for (const auto& f : floors_)
      if (f.views == views) return f;
    throw std::logic_error("the floor was not measured");
  }

  std::size_t errors_logged() const { return errors().size(); }
  int pid() const { return program->pid(); }

 private:
  std::optional<std::string> bar_built() {
    if (x_windows_titled(kBar).size() != 1) return std::string("the bar was not built");
    return std::nullopt;
  }

  // Whether the main window (the one titled so that is none of `others`) is on the screen.
  bool main_viewable(const std::set<unsigned long>& others) {
    for (const auto& w : x_windows_titled(kWindowTitle)) {
      if (main_window_ ? w.id != *main_window_ : others.count(w.id) != 0) continue;
      main_window_ = w.id;
      return w.viewable;
    }
    return false;
  }

  // Whether the window shows more than its background colour: the page has painted its text.
  static bool painted(unsigned long id) {
    const auto shot = x_pixels(id);
    if (shot.rgb.empty()) return false;
    std::map<std::uint32_t, std::size_t> colours;
    std::size_t most = 0;
    for (auto p : shot.rgb) most = std::max(most, ++colours[p]);
    return shot.rgb.size() - most >= kPaintedPixels;
  }
  static constexpr std::size_t kPaintedPixels = 500;

  std::optional<unsigned long> main_window_;
  std::vector<Floor> floors_;
  std::optional<Program> watcher_;
  TestWindow* notes_ = nullptr;
  StereoAudio spoken_;
  std::string typed_;
};

// Runs `body` on a prepared home; a failure skips the benchmark with its reason.
template <class Body>
void with_home(benchmark::State& state, std::vector<FloorViews> floors, Body body) {
  for (auto _ : state) {
    Home home;
    if (auto why = home.prepare()) {
      state.SkipWithError(why->c_str());
      return;
    }
    std::optional<std::string> why;
    for (auto views : floors)
      if (!why) why = home.measure_floor(views);
    if (!why) why = body(home);
    home.end();
    if (why) {
      state.SkipWithError(why->c_str());
      return;
    }
  }
}

void BM_AtLogin(benchmark::State& state) {
  with_home(state, {FloorViews::OneHidden}, [&](Home& home) -> std::optional<std::string> {
    if (auto why = home.at_login()) return why;
    std::this_thread::sleep_for(kSettle);
    report(state, "at login, tray only, 5 s", measure(home.pid(), {{"bar"}}),
           home.floor(FloorViews::OneHidden));
    return std::nullopt;
  });
}
BENCHMARK(BM_AtLogin)->Iterations(1)->Unit(benchmark::kSecond);

void BM_WindowClosed(benchmark::State& state) {
  with_home(state, {FloorViews::TwoHidden}, [&](Home& home) -> std::optional<std::string> {
    if (auto why = home.from_desktop()) return why;
    if (auto why = home.close_windows(1)) return why;
    std::this_thread::sleep_for(kSettle);
    report(state, "signed-in start, web-app window closed, 5 s", measure(home.pid(), {{"bar", "strip"}}),
           home.floor(FloorViews::TwoHidden));
    return std::nullopt;
  });
}
BENCHMARK(BM_WindowClosed)->Iterations(1)->Unit(benchmark::kSecond);

void BM_SignedInStart(benchmark::State& state) {
  with_home(state, {FloorViews::TwoShown}, [&](Home& home) -> std::optional<std::string> {
    if (auto why = home.from_desktop()) return why;
    std::this_thread::sleep_for(kSettle);
    report(state, "signed-in start, web-app window open, 5 s", measure(home.pid(), {{"bar", "strip"}}),
           home.floor(FloorViews::TwoShown));
    return std::nullopt;
  });
}
BENCHMARK(BM_SignedInStart)->Iterations(1)->Unit(benchmark::kSecond);

void BM_AfterUse(benchmark::State& state) {
  with_home(state, {FloorViews::TwoShown, FloorViews::TwoHidden}, [&](Home& home) -> std::optional<std::string> {
    if (auto why = home.watch_tray()) return why;
    if (auto why = home.from_desktop()) return why;
    if (auto why = home.open_settings()) return why;
    state.counters["main_first_shown_ms"] = home.shown_ms;
    state.counters["main_first_painted_ms"] = home.painted_ms;
    if (auto why = home.open_notes()) return why;
    if (auto why = home.dictate(1)) return why;
    const LocalViews views = {{"bar", "strip", "main"}};
    report(state, "both windows shown, one dictation", measure(home.pid(), views),
           home.floor(FloorViews::TwoShown), "shown_");
    if (auto why = home.close_windows(2)) return why;
    std::this_thread::sleep_for(kIdle);
    report(state, "both windows closed, 10 s idle", measure(home.pid(), views),
           home.floor(FloorViews::TwoHidden));
    // The main window again, built already.
    if (auto why = home.open_settings()) return why;
    state.counters["main_again_shown_ms"] = home.shown_ms;
    state.counters["main_again_painted_ms"] = home.painted_ms;
    if (auto why = home.open_webapp_again()) return why;
    state.counters["webapp_again_shown_ms"] = home.shown_ms;
    state.counters["webapp_again_painted_ms"] = home.painted_ms;
    if (home.errors_logged() != 0) return std::string("the program logged errors");
    return std::nullopt;
  });
}
BENCHMARK(BM_AfterUse)->Iterations(1)->Unit(benchmark::kSecond);

void BM_LongRun(benchmark::State& state) {
  with_home(state, {FloorViews::OneHidden}, [&](Home& home) -> std::optional<std::string> {
    if (auto why = home.at_login()) return why;
    if (auto why = home.open_notes()) return why;
    std::this_thread::sleep_for(kSettle);
    const auto& floor = home.floor(FloorViews::OneHidden);
    report(state, "started at login, 0 dictations", measure(home.pid(), {{"bar"}}), floor, "at_0_");
    for (int n = 1; n <= kLongRun; ++n) {
      if (auto why = home.dictate(n)) return why;
      if (n % kLongRunStep != 0) continue;
      std::this_thread::sleep_for(kSettle);
      report(state, fmt::format("started at login, {} dictations", n), measure(home.pid(), {{"bar"}}),
             floor, fmt::format("at_{}_", n));
    }
    if (home.errors_logged() != 0) return std::string("the program logged errors");
    return std::nullopt;
  });
}
BENCHMARK(BM_LongRun)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
