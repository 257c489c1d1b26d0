// The recogniser's results and the running transcript of one live session: interim guesses
// shown on the bar, final results committed to the text that the dictation delivers.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace velmorin::stream {

struct Alternative {
  std::string transcript;

  static Result<Alternative> read_json(const json::Value& v, std::string_view where);
};

struct Channel {
  std::vector<Alternative> alternatives;  // best first

  static Result<Channel> read_json(const json::Value& v, std::string_view where);
};

// One result. An object, or an array holding the same fields by position.
struct Recognised {
  std::optional<std::string> transcription;
  bool is_final = false;
  std::optional<Channel> channel;

  static Result<Recognised> read_json(const json::Value& v, std::string_view where);
  // Strict: not JSON, trailing characters, a key it reads given twice or a wrong type is an error.
  static Result<Recognised> parse(std::string_view text);

  // "transcription" when given and not empty, else the first alternative's transcript.
  std::string_view candidate() const;
};

// The payload of "dictation://interim".
struct Line {
  std::string text;     // committed so far
  std::string interim;  // the current guess; "" after a final result

  json::Ordered to_json() const;
  // Compact, "text" before "interim".
  std::string write() const;
  friend bool operator==(const Line&, const Line&) = default;
};

class Transcript {
 public:
  // Merges one result frame. Yields the Line to show, or nothing when the frame is unreadable
  // or carries no words (then nothing changes, `pending` included).
  std::optional<Line> absorb(std::string_view frame);

  const std::string& text() const { return text_; }
  // An interim guess was shown and no final result has come since.
  bool pending() const { return pending_; }

 private:
  std::string text_;
  bool pending_ = false;
};

using LineSink = std::function<void(const Line&)>;

// One frame from the socket, as the session hands it on.
struct Message {
  enum class Kind { Text, Binary, Ping, Pong, Close };
  Kind kind;
  std::string data;
};

// Handles one socket message: results are merged and shown, a Close stops the reading (false),
// anything else is ignored.
bool absorb(const Message& message, Transcript& transcript, const LineSink& on_line);

}  // namespace velmorin::stream
