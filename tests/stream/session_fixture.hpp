// What the session tests share: credentials tasks, a collector of shown lines, sample blocks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "stream/stream.hpp"

namespace velmorin::stream::test {

// Taken by value, so the credentials live in the coroutine's frame however late the task runs.
inline rt::Task<Result<Credentials>> given(Credentials c) { co_return c; }
inline rt::Task<Result<Credentials>> refused(std::string message) { co_return Error(message); }
// Never answers while `gate`'s sender lives.
inline rt::Task<Result<Credentials>> never(std::shared_ptr<rt::Receiver<int>> gate) {
  // `gate` is held by the coroutine's frame, so the receiver lives as long as the wait. Once the
  // sender goes, the wait ends in the error below.
  auto op = gate->recv();
  co_await std::move(op);
  co_return Error("the gate opened");
}

// The space in the environment makes the tests cover query encoding too.
inline Credentials credentials_for(std::string url, std::string token = "rec-token") {
  Credentials c;
  c.stt.websocket_url = std::move(url);
  c.stt.environment = "test env";
  c.stt.service = "dictation";
  c.stt.terms = {"stenosis"};
  c.token = std::move(token);
  return c;
}

}  // namespace velmorin::stream::test

namespace velmorin::stream {
// The test framework finds this by argument-dependent lookup, so it has to stand in Line's own
// namespace.
inline void PrintTo(const Line& l, std::ostream* os) { *os << l.write(); }
}  // namespace velmorin::stream

namespace velmorin::stream::test {

// Collects lines from the session's thread for the test's thread, under one mutex. The sink holds
// `this`, so a Lines must outlive the session that calls it.
class Lines {
 public:
  LineSink sink() {
    return [this](const Line& l) {
      std::lock_guard lock(m_);
      lines_.push_back(l);
      cv_.notify_all();
    };
  }
  // `done` runs with the mutex held, so it must not call all() or another wait on the same object.
  // The result is false if the limit passes first.
  bool wait_for(const std::function<bool(const std::vector<Line>&)>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return done(lines_); });
  }
  bool wait_interim(const std::string& interim) {
    return wait_for([&](const std::vector<Line>& ls) {
      for (const auto& l : ls)
        if (l.interim == interim) return true;
      return false;
    });
  }
  std::vector<Line> all() {
    std::lock_guard lock(m_);
    return lines_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Line> lines_;
};

// Samples that tell blocks apart: block `n` of `size` samples.
inline std::vector<std::int16_t> block(int n, std::size_t size = 1024) {
  std::vector<std::int16_t> s(size);
  for (std::size_t i = 0; i < size; ++i)
    s[i] = static_cast<std::int16_t>((n * 7919 + static_cast<int>(i) * 31) % 65536 - 32768);
  // Blocks 0 and 1 both start with 1 and differ after that. `size` must be at least 1.
  s[0] = static_cast<std::int16_t>(n == 0 ? 1 : n);  // never a keep-alive
  return s;
}

// Low byte first: -2 is 0xFFFE and gives FE FF.
inline std::string le_bytes(const std::vector<std::int16_t>& samples) {
  std::string out;
  for (auto v : samples) {
    auto u = static_cast<std::uint16_t>(v);
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
  return out;
}

// The final text, or "<none>" when it did not come within `limit`.
inline std::string final_text(Handle& h, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  // The receiver can be taken once, so a second call on the same handle gives "<taken>". An empty
  // string is a real answer: the session ended without text.
  auto rx = h.take_final_text();
  if (!rx) return "<taken>";
  auto text = rx->recv_blocking_for(limit);
  return text ? *text : "<none>";
}

}  // namespace velmorin::stream::test
