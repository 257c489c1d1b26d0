// The live recogniser: one task per dictation that connects to the service's recogniser,
// streams the audio, merges its results and hands the final text to the engine.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/records.hpp"
#include "base/channel.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "stream/transcript.hpp"

namespace velmorin::stream {

inline constexpr std::string_view kTarget = "velmorin_desktop_lib::stream";

// Connecting (credentials and opening together) must end within this.
inline constexpr std::chrono::seconds kConnectLimit{8};
// A keep-alive frame goes out this long after the context and then at this period.
inline constexpr std::chrono::seconds kKeepAlivePeriod{30};
// After the dictation ends, how long outstanding words are waited for.
inline constexpr std::chrono::milliseconds kDrainLimit{1200};
// 64 ms of silence.
inline constexpr std::size_t kKeepAliveBytes = 2048;

// What the engine's credentials step yields: the recogniser settings and its own token.
struct Credentials {
  api::Stt stt;
  std::string token;
};
// The credentials step itself, awaited by the task inside the connect limit. The engine
// passes the (not yet started) task: `stream::start(language, dictation::stt_credentials(app),
// sink)`. When the limit passes first the task's result is no longer awaited.
using CredentialsTask = rt::Task<Result<Credentials>>;

struct Control {
  struct Audio {
    std::vector<std::int16_t> samples;  // 16 kHz mono
  };
  struct Finish {};
  std::variant<Audio, Finish> message;

  static Control audio(std::vector<std::int16_t> samples) {
    return Control{Audio{std::move(samples)}};
  }
  static Control finish() { return Control{Finish{}}; }
};

namespace detail {
struct ControlPort;
}

// The sending end of the task's control channel. Copies share it; sending never blocks and
// gives false once the task has ended. When the last copy goes, the task takes it as Finish.
class ControlSender {
 public:
  ControlSender() = default;
  explicit ControlSender(std::shared_ptr<detail::ControlPort> port) : port_(std::move(port)) {}
  bool send(Control message) const;

 private:
  std::shared_ptr<detail::ControlPort> port_;
};

// The engine's hold on one recogniser task; shared (std::shared_ptr), never cancelled.
struct Handle {
  ControlSender control;
  std::mutex final_text_mutex;
  std::optional<rt::Receiver<std::string>> final_text;  // "" when live recognition failed
  std::shared_ptr<std::atomic<bool>> live;  // the context was sent and the task still runs

  // The receiver of the final text, for the one caller that waits for it; nothing after that.
  std::optional<rt::Receiver<std::string>> take_final_text();
  bool is_live() const { return live->load(); }
};

// Tests shorten the waits and trust a certificate of their own; the program uses the defaults.
struct Options {
  rt::Duration connect_limit = kConnectLimit;
  rt::Duration keep_alive_period = kKeepAlivePeriod;
  rt::Duration drain_limit = kDrainLimit;
  std::string extra_ca_pem;  // PEM certificates trusted besides the system's store
};

// Starts the task on the process's runtime and returns at once. `on_line` receives every merged
// Line, and an empty one when the task ends, on a runtime thread.
std::shared_ptr<Handle> start(std::string language, CredentialsTask credentials,
                              LineSink on_line, Options options = {});

// The socket address: the advertised base with "/v1/listen" on its path and the five query
// pairs after any query it had. Carries the token: never log it.
Result<std::string> listen_url(const api::Stt& stt, std::string_view token,
                               std::string_view language);

// The recognition context, sent as the first frame.
json::Value context_payload(const api::Stt& stt);

}  // namespace velmorin::stream
