// The pages in the real shell, driven from a test thread while the shell's loop runs on the
// process's main thread: work carried to the main thread, a page's values read back through its
// own bridge, and the faults a page reports (policy violations, uncaught errors and rejections).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "base/channel.hpp"
#include "base/json.hpp"
#include "bridge/invocation.hpp"
#include "context/context.hpp"
#include "os/shell.hpp"
#include "support/fake_ports.hpp"
#include "support/main_thread_call.hpp"

namespace velmorin::test {

// A page script, run before the page's own, that reports the page's faults as "test_fault".
extern const char* const kPageWatch;

// The shell's options for the packed pages of `context` under its policy and permission table,
// watched by kPageWatch, with the web views' data in `data_dir`. `context` outlives the shell.
os::ShellOptions page_shell_options(const context::AppContext& context,
                                    const std::string& data_dir);

// Runs the tests on a thread of their own, `first` before them, while `shell`'s loop runs on
// this thread as in the program; their result once the loop has ended.
int run_tests_beside(os::Shell& shell, const std::function<void()>& first = {});

// A test program's `main` beside a shell of the packed pages (`page_shell_options`, its data in
// a folder of its own): `ready` gets the shell on this,
// the main, thread before the loop runs, then the tests run beside it. The shell is gone once
// it returns the tests' result.
int main_beside_pages(int argc, char** argv, const std::function<void(os::Shell&)>& ready = {});

class LivePages {
 public:
  struct Call {
    std::string cmd;
    std::string webview;
    json::Value args;
  };

  explicit LivePages(os::Shell& shell) : shell_(shell) {}

  // The shell's handler: every call is recorded; the probes' and faults' are answered here,
  // the rest go to `next` (none: not found).
  bridge::CommandHandler handler(bridge::CommandHandler next = {});

  // Runs `f` on the main thread and waits for its result.
  template <class F>
  auto on_main(F f) -> std::invoke_result_t<F> {
    return call_on_main(shell_, std::move(f));
  }

  // Evaluates `expr` in the page of `view` and waits for its value (a promise is awaited). A
  // view not made yet, or a page still loading (no bridge yet), is asked again until one answers.
  json::Value probe(const std::string& view, const std::string& expr);
  // Waits until `expr` is `want` in the page, asking again until `limit`; the last value seen.
  json::Value await_value(const std::string& view, const std::string& expr, const json::Value& want,
                          std::chrono::milliseconds limit = std::chrono::seconds(20));

  std::vector<Call> calls_of(const std::string& cmd, const std::string& view) const;
  // Waits until `view` has made `n` calls of `cmd` in all.
  bool wait_call(const std::string& cmd, const std::string& view, std::size_t n = 1,
                 std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // What `kPageWatch` reported in `view`.
  std::vector<std::string> faults(const std::string& view) const;

  Calls<Call> calls;

 private:
  os::Shell& shell_;
};

}  // namespace velmorin::test
