// The local recogniser as a program of its own, for tests that run the application beside the
// fake service. It prints its address ("ws://127.0.0.1:PORT") as the first line, then one JSON
// line for each connection that has ended, and runs until SIGINT or SIGTERM.
//
//   velmorin-fake-recogniser [--port N] [--tls CERT_FILE] [--interim TEXT] [--final TEXT]
//                            [--close-after N | --end-after N | --stall | --silent]
//
// By default it answers the first audio frame of each connection with an interim result (when
// --interim is given) and the final text (--final, default "live dictation text").
// --tls serves wss with a certificate made for 127.0.0.1 and localhost, written to CERT_FILE so
// that a client can trust it (for OpenSSL: SSL_CERT_FILE=CERT_FILE).
// --close-after N / --end-after N: after N audio frames, a Close frame / the connection dropped.
// --stall: accepts connections and never answers. --silent: records only.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include <pthread.h>

#include "base/json.hpp"
#include "support/fake_recogniser.hpp"

namespace {

using namespace velmorin;
using namespace velmorin::test;

std::mutex out_mutex;

void print_line(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int usage(const char* problem) {
  std::fprintf(stderr,
               "velmorin-fake-recogniser: %s\n"
               "usage: velmorin-fake-recogniser [--port N] [--tls CERT_FILE] [--interim TEXT] "
               "[--final TEXT] [--close-after N | --end-after N | --stall | --silent]\n",
               problem);
  return 2;
}

std::string summary(const RecogniserConnection& c) {
  json::Ordered o = json::Ordered::object();
  o["target"] = c.target;
  std::string context;
  for (const auto& f : c.frames)
    if (f.kind == RecogniserFrame::Kind::Text) {
      context = f.data;
      break;
    }
  o["context"] = context;
  o["audio_bytes"] = c.audio().size();
  o["keep_alives"] = c.keep_alives();
  o["closed_by_client"] = c.close() != nullptr;
  return json::compact(o);
}

RecogniserScript per_connection_answer(const std::string& interim, const std::string& final_text) {
  std::map<std::size_t, RecogniserScript> copies;
  return [=](RecogniserPeer& peer, const RecogniserFrame& frame) mutable {
    auto it = copies.try_emplace(peer.received().index, answer_with(interim, final_text)).first;
    it->second(peer, frame);
  };
}

}  // namespace

int main(int argc, char** argv) {
  FakeRecogniser::Options options;
  std::string cert_file, interim, final_text = "live dictation text";
  long close_after = -1, end_after = -1;
  bool silent = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--stall") {
      options.stall_handshake = true;
    } else if (a == "--silent") {
      silent = true;
    } else if (a == "--port" || a == "--tls" || a == "--interim" || a == "--final" ||
               a == "--close-after" || a == "--end-after") {
      if (!(v = value())) return usage("a value is missing");
      if (a == "--port") {
        char* end = nullptr;
        long port = std::strtol(v, &end, 10);
        if (*end || port < 0 || port > 65535) return usage("the port is not a number");
        options.port = static_cast<std::uint16_t>(port);
      } else if (a == "--tls") {
        cert_file = v;
      } else if (a == "--interim") {
        interim = v;
      } else if (a == "--final") {
        final_text = v;
      } else {
        char* end = nullptr;
        long n = std::strtol(v, &end, 10);
        if (*end || n < 1) return usage("the frame count is not a positive number");
        (a == "--close-after" ? close_after : end_after) = n;
      }
    } else {
      return usage(("unknown argument " + a).c_str());
    }
  }

  if (!cert_file.empty()) {
    auto cert = make_self_signed({"127.0.0.1", "localhost"});
    if (!cert) return usage(cert.error().chain().c_str());
    std::ofstream out(cert_file, std::ios::binary | std::ios::trunc);
    out << cert->cert_pem;
    if (!out.flush()) return usage("the certificate file cannot be written");
    options.tls = true;
    options.certificate = cert.take();
  }

  // Each connection answers with its own copy, so every dictation gets its text.
  auto answer = per_connection_answer(interim, final_text);
  options.script = [=](RecogniserPeer& peer, const RecogniserFrame& frame) mutable {
    if (silent) return;
    std::size_t audio_frames = 0;
    for (const auto& f : peer.received().frames)
      if (f.kind == RecogniserFrame::Kind::Binary && !f.is_keep_alive()) ++audio_frames;
    bool is_audio = frame.kind == RecogniserFrame::Kind::Binary && !frame.is_keep_alive();
    if (is_audio && close_after > 0 && audio_frames == static_cast<std::size_t>(close_after))
      return peer.close();
    if (is_audio && end_after > 0 && audio_frames == static_cast<std::size_t>(end_after))
      return peer.end();
    if (close_after < 0 && end_after < 0) answer(peer, frame);
  };
  options.on_end = [](const RecogniserConnection& c) { print_line(summary(c)); };

  // The server's thread inherits the mask: only this thread takes the signals.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto server = FakeRecogniser::start(std::move(options));
  if (!server) return usage(server.error().chain().c_str());
  print_line((*server)->url());
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
