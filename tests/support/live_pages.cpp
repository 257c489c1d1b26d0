/*
 * Drives real pages from a test thread while the shell's loop holds the main thread. A probe
 * carries a script to the main thread and into a page; the page answers with a `test_probe` call
 * over its bridge, which `handler` records in `calls`, where the waiting test thread finds it by
 * its tag. Page faults take the same road as `test_fault` calls. The shell therefore needs
 * `handler` installed before probes and waits can succeed.
 */
#include "support/live_pages.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "assets/asset_table.hpp"
#include "support/temp_dir.hpp"

namespace velmorin::test {

using namespace std::chrono_literals;

const char* const kPageWatch = R"JS(
document.addEventListener('securitypolicyviolation', (e) => {
  window.__velmorinIpc.invoke('test_fault', { what: 'violation ' + e.violatedDirective + ' ' + e.blockedURI });
});
window.addEventListener('error', (e) => {
  window.__velmorinIpc.invoke('test_fault', { what: 'error ' + String(e.message) });
});
window.addEventListener('unhandledrejection', (e) => {
  window.__velmorinIpc.invoke('test_fault', { what: 'rejection ' + String(e.reason) });
});
)JS";

os::ShellOptions page_shell_options(const context::AppContext& context,
                                    const std::string& data_dir) {
  os::ShellOptions options;
  options.assets = context.assets.get();
  options.csp = context.config.csp;
  options.permissions = &context.permissions;
  options.data_dir = data_dir;
  options.page_scripts = {kPageWatch};
  return options;
}

int run_tests_beside(os::Shell& shell, const std::function<void()>& first) {
  int result = 1;
  std::thread tests([&] {
    if (first) first();
    result = RUN_ALL_TESTS();
    // Ends `shell.run()` below, without which the main thread would not reach the join. The tests'
    // outcome travels in `result`, not in this exit code.
    shell.request_exit(0);
  });
  shell.run();
  tests.join();
  return result;
}

int main_beside_pages(int argc, char** argv, const std::function<void(os::Shell&)>& ready) {
  ::testing::InitGoogleTest(&argc, argv);
  // Static, so it outlives the shell, whose options hold pointers to its assets and permissions.
  static context::AppContext ctx = context::assemble_or_exit(assets::AssetTable::embedded());
  // Declared before the shell, so it is destroyed after the shell that keeps its data there.
  TempDir data;
  auto shell = os::make_gtk_shell(page_shell_options(ctx, data.path().string()));
  if (!shell) {
    std::fprintf(stderr, "%s\n", shell.error().chain().c_str());
    return 1;
  }
  if (ready) ready(**shell);
  return run_tests_beside(**shell);
}

bridge::CommandHandler LivePages::handler(bridge::CommandHandler next) {
  return [this, next = std::move(next)](bridge::Invocation& inv) {
    // Recorded before the dispatch, so calls that `next` does not handle are counted too.
    calls.push({inv.cmd, inv.origin.webview, inv.args});
    if (inv.cmd == "test_probe" || inv.cmd == "test_fault") {
      inv.resolver->resolve(nullptr);
      return true;
    }
    return next && next(inv);
  };
}

json::Value LivePages::probe(const std::string& view, const std::string& expr) {
  static std::atomic<int> next{0};
  auto find = [](const std::vector<Call>& v, const std::string& tag) -> const Call* {
    for (auto& c : v)
      if (c.cmd == "test_probe" && c.args.value("tag", "") == tag) return &c;
    return nullptr;
  };
  // One tag for every attempt, and the page runs a tag once: asked again only while no bridge
  // had it, an expression with an effect (a click) never runs twice, and a late answer counts.
  const std::string tag = "p" + std::to_string(++next);
  // As JSON the tag is also a JavaScript string literal: p1 becomes "p1", quotes included, ready
  // to be pasted into the script.
  const std::string quoted = json::compact(json::Value(tag));
  const std::string script =
      "(() => { if (!window.__velmorinIpc) return; const ran = (window.__velmorinProbed ||= new "
      "Set()); if (ran.has(" + quoted + ")) return; ran.add(" + quoted +
      "); Promise.resolve().then(() => (" + expr +
      ")).then((value) => window.__velmorinIpc.invoke('test_probe', {tag: " + quoted +
      ", value})); })();";
  // Sixty waits of 500 ms give a page some 30 s to answer before the test fails and null is
  // returned.
  for (int attempt = 0; attempt < 60; ++attempt) {
    // A view not made yet is asked again, as a page not loaded yet.
    auto ran = on_main([&]() -> std::optional<Result<void>> {
      auto v = shell_.webview(view);
      if (!v) return std::nullopt;
      return v->evaluate(script);
    });
    if (ran) {
      EXPECT_TRUE(*ran) << ran->error().chain();
    }
    if (calls.wait_until([&](const std::vector<Call>& v) { return find(v, tag) != nullptr; },
                         500ms)) {
      // `find` returns a pointer into the list it searched, so a copy is held here while the value
      // is read.
      auto all = calls.list();
      return find(all, tag)->args["value"];
    }
  }
  ADD_FAILURE() << "no answer from " << view << " to " << expr;
  return nullptr;
}

json::Value LivePages::await_value(const std::string& view, const std::string& expr,
                                   const json::Value& want, std::chrono::milliseconds limit) {
  // The limit is checked between probes, so a slow probe can overrun it. Each round uses a new
  // tag, so `expr` runs again every time and should have no side effects.
  auto until = std::chrono::steady_clock::now() + limit;
  json::Value seen = probe(view, expr);
  while (seen != want && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
    seen = probe(view, expr);
  }
  return seen;
}

std::vector<LivePages::Call> LivePages::calls_of(const std::string& cmd,
                                                 const std::string& view) const {
  std::vector<Call> out;
  for (auto& c : calls.list())
    if (c.cmd == cmd && c.webview == view) out.push_back(c);
  return out;
}

bool LivePages::wait_call(const std::string& cmd, const std::string& view, std::size_t n,
                          std::chrono::milliseconds limit) const {
  return calls.wait_until(
      [&](const std::vector<Call>& v) {
        // Counts over the whole record, so matching calls made before the wait began count too.
        std::size_t k = 0;
        for (auto& c : v) k += c.cmd == cmd && c.webview == view;
        return k >= n;
      },
      limit);
}

std::vector<std::string> LivePages::faults(const std::string& view) const {
  std::vector<std::string> out;
  for (auto& c : calls_of("test_fault", view)) out.push_back(c.args.value("what", ""));
  return out;
}

}  // namespace velmorin::test
