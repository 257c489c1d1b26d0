// Runs the local stand-in for the dictation service until interrupted, so that the application
// can be pointed at it (its `base_url` setting) and tried by hand. One-time codes that the
// service "e-mails" are printed here.
//
//   velmorin-fake-service [--port N] [--tls] [--websocket-url URL]
//                         [--email ADDRESS] [--password TEXT] [--token-lifetime SECONDS]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "support/fake_service.hpp"

namespace {

// The handler does nothing but set this flag, as printing or stopping the service would not be
// allowed inside a signal handler. The loop in main polls it.
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

int usage() {
  std::fputs(
      "usage: velmorin-fake-service [--port N] [--tls] [--websocket-url URL]\n"
      "                             [--email ADDRESS] [--password TEXT] [--token-lifetime SECONDS]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  velmorin::test::ServiceOptions opts;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Taking a value moves i onto it, so the loop's own ++i then steps past it. With "--port" as
    // the last argument there is nothing to take, and the null leads to the usage text and exit
    // code 2.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--tls") {
      opts.tls = true;
    } else if (a == "--port" || a == "--websocket-url" || a == "--email" || a == "--password" ||
               a == "--token-lifetime") {
      const char* v = value();
      if (!v) return usage();
      if (a == "--port") opts.port = static_cast<std::uint16_t>(std::strtoul(v, nullptr, 10));
      if (a == "--websocket-url") opts.websocket_url = v;
      if (a == "--email") opts.email = v;
      if (a == "--password") opts.password = v;
      if (a == "--token-lifetime") opts.token_lifetime = std::strtoull(v, nullptr, 10);
    } else {
      return usage();
    }
  }
  // The flush matters when standard output is a pipe or a file: without it the code would sit in
  // the buffer while somebody waits to type it in.
  opts.on_mail = [](const std::string& email, const std::string& code) {
    fmt::print("mail to {}: your Velmorin code is {}\n", email, code);
    std::fflush(stdout);
  };

  auto service = velmorin::test::FakeService::start(opts);
  if (!service) {
    fmt::print(stderr, "velmorin-fake-service: {}\n", service.error().chain());
    return 1;
  }
  auto& s = **service;
  fmt::print("listening on {}\n", s.base_url());
  fmt::print("account: {} / {}\n", s.options().email, s.options().password);
  fmt::print("recogniser socket advertised: {}\n",
             s.bootstrap()["stt"]["websocket_url"].get<std::string>());
  std::fflush(stdout);

  // From here on a signal no longer kills the process: the loop ends, main returns 0 and the
  // service is destroyed on the way out.
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  // Counts the requests already printed. With seen at 3 the wait is for a fourth; if the list then
  // holds 5, entries 3 and 4 are printed and seen becomes 5. The 200 ms limit lets the loop look
  // at g_stop even when no request comes.
  std::size_t seen = 0;
  while (!g_stop) {
    s.wait_for_requests(seen + 1, std::chrono::milliseconds(200));
    auto all = s.requests();
    for (; seen < all.size(); ++seen) fmt::print("{} {}\n", all[seen].method, all[seen].target);
    std::fflush(stdout);
  }
  return 0;
}
