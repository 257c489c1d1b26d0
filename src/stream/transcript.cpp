/*
 * Turns the socket messages of a session into its running transcript. The data of a Text message
 * is parsed into a Recognised, whose candidate words are trimmed and then either shown beside the
 * committed text as a guess or appended to it for good. The Line that results goes to the sink.
 * Only final results change the committed text, and each is appended to what is there, so frames
 * must be absorbed in the order they arrive.
 */
#include "stream/transcript.hpp"

#include "base/text.hpp"

namespace velmorin::stream {

namespace {

constexpr std::string_view kRecord = "recogniser result";
// A final result that begins with one of these joins the text without a space.
constexpr std::string_view kJoinsWithoutSpace = "!,.;?:";

}  // namespace

Result<Alternative> Alternative::read_json(const json::Value& v, std::string_view where) {
  auto o = VTRY(json::Object::of(v, where));
  return Alternative{VTRY(o.with_default<std::string>("transcript", {}))};
}

Result<Channel> Channel::read_json(const json::Value& v, std::string_view where) {
  auto o = VTRY(json::Object::of(v, where));
  return Channel{VTRY(o.with_default<std::vector<Alternative>>("alternatives", {}))};
}

Result<Recognised> Recognised::read_json(const json::Value& v, std::string_view where) {
  if (v.is_array()) {
    // By position; a missing position is read as a missing key, one too many is an error.
    if (v.size() > 3) return Error(std::string(where) + ": expected at most 3 fields");
    json::Value as_object = json::Value::object();
    // The order here is the array's field order: ["hi", true] reads as transcription "hi",
    // is_final true and no channel. The size check above keeps the index inside this table, and
    // the rebuilt value is an object, so the call below cannot come back to this branch.
    constexpr const char* kKeys[] = {"transcription", "is_final", "channel"};
    for (std::size_t i = 0; i < v.size(); ++i) as_object[kKeys[i]] = v[i];
    return read_json(as_object, where);
  }
  auto o = VTRY(json::Object::of(v, where));
  // Each field into a local first: clang leaks the fields already made when a later one's
  // early return leaves a braced initialiser.
  auto transcription = VTRY(o.optional<std::string>("transcription"));
  auto is_final = VTRY(o.with_default<bool>("is_final", false));
  auto channel = VTRY(o.optional<Channel>("channel"));
  return Recognised{std::move(transcription), is_final, std::move(channel)};
}

Result<Recognised> Recognised::parse(std::string_view text) {
  auto v = VTRY(json::parse(text, kRecord));
  return json::read_as<Recognised>(v, kRecord);
}

// The view points into this record's own strings, so it must not outlive the record.
std::string_view Recognised::candidate() const {
  if (transcription && !transcription->empty()) return *transcription;
  if (channel && !channel->alternatives.empty()) return channel->alternatives.front().transcript;
  return {};
}

json::Ordered Line::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["text"] = text;
  o["interim"] = interim;
  return o;
}

std::string Line::write() const { return json::compact(to_json()); }

std::optional<Line> Transcript::absorb(std::string_view frame) {
  auto record = Recognised::parse(frame);
  if (!record) return std::nullopt;
  std::string_view words = text::trim(record->candidate());
  if (words.empty()) return std::nullopt;
  // A guess leaves the committed text alone, so the next guess simply takes its place.
  if (!record->is_final) {
    pending_ = true;
    return Line{text_, std::string(words)};
  }
  // "Hello" then "world" gives "Hello world", and a following "." gives "Hello world." without a
  // space. front() is valid because empty words have already returned.
  if (!text_.empty() && kJoinsWithoutSpace.find(words.front()) == std::string_view::npos)
    text_ += ' ';
  text_ += words;
  pending_ = false;
  return Line{text_, {}};
}

bool absorb(const Message& message, Transcript& transcript, const LineSink& on_line) {
  switch (message.kind) {
    case Message::Kind::Text:
      // An empty sink is skipped, since calling an empty std::function throws; the words are
      // merged all the same. An unreadable frame also returns true and so does not end the
      // reading.
      if (auto line = transcript.absorb(message.data); line && on_line) on_line(*line);
      return true;
    case Message::Kind::Close:
      return false;
    case Message::Kind::Binary:
    case Message::Kind::Ping:
    case Message::Kind::Pong:
      return true;
  }
  return true;
}

}  // namespace velmorin::stream
