// Resident memory of the built program, idle after its start-up, signed in against the fake
// service: its own process and the web processes it started (the bar's and the main window's
// views share them). Two starts: a bare one whose main window is then closed, and one at login
// (the tray only, the main window never built). Needs the peers:
//   source scripts/peers.sh; peers_start; build/release/bench_program_memory; peers_stop
//
// RSS is VmRSS from /proc/PID/status; PSS (from /proc/PID/smaps_rollup) shares each page among
// the processes that map it, so the PSS figures add up where RSS counts shared libraries in every
// process. MB are 2^20 bytes. Counters:
//   "program_MB"           the program's own RSS
//   "program_pss_MB"       its PSS
//   "web_processes"        how many processes descend from it
//   "web_MB", "web_pss_MB" their summed RSS and PSS
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/program_road.hpp"
#include "support/x_windows.hpp"

namespace {

using namespace velmorin;
using namespace velmorin::test;
namespace fs = std::filesystem;

// Long enough for the views' first loads and the start's own fetches to be over.
constexpr auto kSettle = std::chrono::seconds(5);
constexpr double kMB = 1024.0 * 1024.0;

// A field of /proc/PID/{file} in kB ("VmRSS:", "Pss:"), in bytes; 0 when it cannot be read.
double field_bytes(int pid, const char* file, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(field.size())) * 1024.0;
  return 0.0;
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
  return out;
}

// A fresh home whose program is started and left idle.
class Home final : public ProgramRoadBench {
 public:
  // The program started and idle; its pid, or nothing and `why`.
  std::optional<int> start_idle(bool at_login, std::string& why) {
    if (at_login) {
      try {
        start_program();
      } catch (const std::exception& e) {
        why = e.what();
        return std::nullopt;
      }
    } else {
      program = std::make_unique<Watched>(launch());
      if (!eventually([] { return x_window_viewable("Velmorin"); }, kProgramStart)) {
        why = "the main window never showed";
        return std::nullopt;
      }
      if (x_close_windows("Velmorin") != 1 ||
          !eventually([] { return !x_window_viewable("Velmorin"); })) {
        why = "the main window did not close";
        return std::nullopt;
      }
    }
    if (x_windows_titled("Velmorin Dictation").size() != 1) {
      why = "the bar was not built";
      return std::nullopt;
    }
    std::this_thread::sleep_for(kSettle);
    return program->pid();
  }
};

void BM_IdleMemory(benchmark::State& state) {
  const bool at_login = state.range(0) != 0;
  for (auto _ : state) {
    Home home;
    if (auto why = home.prepare()) {
      state.SkipWithError(why->c_str());
      return;
    }
    std::string why;
    auto pid = home.start_idle(at_login, why);
    if (!pid) {
      home.end();
      state.SkipWithError(why.c_str());
      return;
    }
    double web = 0, web_pss = 0;
    auto children = descendants(*pid);
    for (int child : children) {
      web += field_bytes(child, "status", "VmRSS:");
      web_pss += field_bytes(child, "smaps_rollup", "Pss:");
    }
    state.counters["program_MB"] = field_bytes(*pid, "status", "VmRSS:") / kMB;
    state.counters["program_pss_MB"] = field_bytes(*pid, "smaps_rollup", "Pss:") / kMB;
    state.counters["web_processes"] = static_cast<double>(children.size());
    state.counters["web_MB"] = web / kMB;
    state.counters["web_pss_MB"] = web_pss / kMB;
    home.end();
  }
}
BENCHMARK(BM_IdleMemory)->ArgName("at_login")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
