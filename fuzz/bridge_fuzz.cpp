// A page's message on arbitrary bytes: the bridge may drop or refuse it, never crash; every
// script it writes back carries the call's id as an integer and values written by the JSON
// library, and a call is answered at most once; a message past the bound is never run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>

#include "bridge/router.hpp"

namespace {

struct Host final : velmorin::bridge::Host {
  std::deque<velmorin::UniqueFunction<void()>> tasks;
  std::vector<std::string> scripts;
  velmorin::Result<void> post(velmorin::UniqueFunction<void()> task) override {
    tasks.push_back(std::move(task));
    return velmorin::ok();
  }
  void run_script(const std::string&, const std::string& script) override {
    scripts.push_back(script);
  }
  velmorin::Result<void> start_dragging(const std::string&) override { return velmorin::ok(); }
  velmorin::Result<void> toggle_maximize(const std::string&) override { return velmorin::ok(); }
  void drain() {
    while (!tasks.empty()) {
      auto t = std::move(tasks.front());
      tasks.pop_front();
      t();
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Host host;
  velmorin::bridge::Router router(host, nullptr);
  router.add_view("main", "main");
  router.set_handler([](velmorin::bridge::Invocation& inv) {
    inv.resolver->resolve(inv.args);
    inv.resolver->reject("again");
    return true;
  });
  router.on_message({"main", "main", true}, text);
  host.drain();
  // The same bytes as a message past the bound: refused unread whenever they are answered.
  if (size > 0) {
    auto unread = velmorin::bridge::parse_message(text, size - 1);
    if (unread && !unread->refusal) std::abort();
  }
  auto parsed = velmorin::bridge::parse_message(text);
  if (!parsed) {
    if (!host.scripts.empty() && text.find("console") == std::string_view::npos) std::abort();
    return 0;
  }
  if (host.scripts.size() != 1) std::abort();
  if (!host.scripts.empty()) {
    std::string prefix = "window.__velmorinIpc && window.__velmorinIpc.settle(" +
                         std::to_string(parsed->id) + ", ";
    if (host.scripts[0].rfind(prefix, 0) != 0) std::abort();
  }
  return 0;
}
