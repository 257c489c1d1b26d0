#include "base/json.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

namespace velmorin::json {

namespace {

// The names seen so far in one open object, and those among them given more than once.
struct OpenObject {
  std::set<std::string> keys;
  std::set<std::string> repeated;
};

// The value that stands in for a repeated key's. The parser never makes this kind of value
// itself (it drops it from what it returns), so no document can hold it by its own content.
Value repeated_mark() { return Value(Value::value_t::discarded); }

// The other marks are binary values, which JSON text cannot hold either; the subtype says why.
constexpr std::uint8_t kUnpaired = 1;
constexpr std::uint8_t kTooDeep = 2;
Value mark(std::uint8_t why) { return Value::binary({}, why); }

// Thrown from the parser's callback: a cut container stood where a key must.
struct CutKey {};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the four hex digits at `at`, or -1.
long code_unit(std::string_view t, std::size_t at) {
  if (at + 4 > t.size()) return -1;
  long u = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    int d = hex_digit(t[i]);
    if (d < 0) return -1;
    u = u * 16 + d;
  }
  return u;
}

bool is_high(long u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(long u) { return u >= 0xDC00 && u <= 0xDFFF; }

// One pass over the text as the parser reads it: how deep it nests, and where a "\u" escape
// of a lone surrogate begins. Malformed text is left for the parser to refuse.
struct Shape {
  std::size_t depth = 0;
  std::vector<std::size_t> unpaired;  // offsets of the backslashes, ascending
};

Shape shape_of(std::string_view t) {
  Shape out;
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < t.size();) {
    char c = t[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      else if (c == '[' || c == '{') out.depth = std::max(out.depth, ++depth);
      else if ((c == ']' || c == '}') && depth > 0) --depth;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      ++i;
    } else if (c != '\\') {
      ++i;
    } else if (i + 1 < t.size() && t[i + 1] == 'u') {
      long u = code_unit(t, i + 2);
      if (is_high(u) && i + 8 <= t.size() && t.substr(i + 6, 2) == "\\u" &&
          is_low(code_unit(t, i + 8))) {
        i += 12;
        continue;
      }
      if (is_high(u) || is_low(u)) out.unpaired.push_back(i);
      i += 6;
    } else {
      i += 2;
    }
  }
  return out;
}

// The end of the string that opens at `at` (one past its closing quote); the text is valid.
std::size_t string_end(std::string_view t, std::size_t at) {
  for (std::size_t i = at + 1; i < t.size(); ++i) {
    if (t[i] == '\\') ++i;
    else if (t[i] == '"') return i + 1;
  }
  return t.size();
}

// The end of the array or object that opens at `at`; the text is valid.
std::size_t container_end(std::string_view t, std::size_t at) {
  std::size_t depth = 0;
  for (std::size_t i = at; i < t.size();) {
    char c = t[i];
    if (c == '"') {
      i = string_end(t, i);
      continue;
    }
    if (c == '[' || c == '{') ++depth;
    else if ((c == ']' || c == '}') && --depth == 0) return i + 1;
    ++i;
  }
  return t.size();
}

// A page's text made readable: each lone surrogate escape reads as U+FFFD, each container past
// the depth bound as an empty string, and the marks those strings get, by their order among
// the document's strings (keys and values alike, as the parser reports them).
struct Marked {
  std::string text;
  std::map<std::size_t, std::uint8_t> marks;
};

Marked mark_unreadable(std::string_view t, const Shape& shape) {
  Marked out;
  out.text.reserve(t.size());
  auto lone = shape.unpaired.begin();
  std::size_t strings = 0;
  std::size_t depth = 0;
  for (std::size_t i = 0; i < t.size();) {
    char c = t[i];
    if (c == '"') {
      std::size_t end = string_end(t, i);
      std::size_t from = i;
      for (; lone != shape.unpaired.end() && *lone < end; ++lone) {
        out.text.append(t.substr(from, *lone + 2 - from));
        out.text.append("fffd");
        from = *lone + 6;
        out.marks[strings] = kUnpaired;
      }
      out.text.append(t.substr(from, end - from));
      ++strings;
      i = end;
      continue;
    }
    if (c == '[' || c == '{') {
      if (depth == kMaxDepth) {
        std::size_t end = container_end(t, i);
        while (lone != shape.unpaired.end() && *lone < end) ++lone;
        out.text.append("\"\"");
        out.marks[strings++] = kTooDeep;
        i = end;
        continue;
      }
      ++depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
    out.text.push_back(c);
    ++i;
  }
  return out;
}

}  // namespace

Result<Value> parse(std::string_view text, std::string_view what, Repeated repeated,
                    Unreadable unreadable) {
  // Copies, writers and comparisons recurse once per level, so a document nested past the
  // bound is refused (or marked) before the parser builds it.
  Shape shape = shape_of(text);
  Marked marked;
  bool marking = unreadable == Unreadable::marked &&
                 (shape.depth > kMaxDepth || !shape.unpaired.empty());
  if (shape.depth > kMaxDepth && !marking)
    return Error(fmt::format("{}: nested deeper than {} levels", what, kMaxDepth));
  if (marking) {
    // Containers are cut out by their brackets, which only valid text pairs up.
    if (shape.depth > kMaxDepth) {
      std::string readable(text);
      for (std::size_t at : shape.unpaired) readable.replace(at + 2, 4, "fffd");
      if (!Value::accept(readable)) return Error(fmt::format("{}: not valid JSON", what));
    }
    marked = mark_unreadable(text, shape);
    text = marked.text;
  }

  // nlohmann keeps the last of two equal keys; records must see the repetition, but only for
  // the keys they read, so it is marked in place and left for `Object` to report.
  std::vector<OpenObject> open;
  std::size_t strings = 0;
  auto track = [&](int /*depth*/, Value::parse_event_t event, Value& parsed) {
    if (event == Value::parse_event_t::key ||
        (event == Value::parse_event_t::value && parsed.is_string())) {
      if (auto m = marked.marks.find(strings++); m != marked.marks.end()) {
        // A key keeps U+FFFD: no reader looks for one. A cut container stands where a value
        // must, so as a key the text was never valid.
        if (event != Value::parse_event_t::key) parsed = mark(m->second);
        else if (m->second == kTooDeep) throw CutKey{};
      }
    }
    if (repeated == Repeated::last_wins) return true;
    switch (event) {
      case Value::parse_event_t::object_start:
        open.emplace_back();
        break;
      case Value::parse_event_t::key:
        if (!open.empty()) {
          auto& current = open.back();
          const auto& name = parsed.get_ref<const std::string&>();
          if (!current.keys.insert(name).second) current.repeated.insert(name);
        }
        break;
      case Value::parse_event_t::object_end:
        // `parsed` is the finished object in its place in the tree.
        if (!open.empty()) {
          for (const auto& name : open.back().repeated) parsed[name] = repeated_mark();
          open.pop_back();
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    return Value::parse(text.begin(), text.end(), track, /*allow_exceptions=*/true,
                        /*ignore_comments=*/false);
  } catch (const Value::parse_error& e) {
    // The library's message quotes the offending bytes; only the position is kept.
    return Error(fmt::format("{}: not valid JSON (at byte {})", what, e.byte));
  } catch (const Value::exception&) {
    return Error(fmt::format("{}: not valid JSON", what));
  } catch (const CutKey&) {
    return Error(fmt::format("{}: not valid JSON", what));
  }
}

std::optional<std::string_view> mark_reason(const Value& v) {
  if (v.is_discarded()) return "the key is given twice";
  if (!v.is_binary() || !v.get_binary().has_subtype()) return std::nullopt;
  switch (v.get_binary().subtype()) {
    case kUnpaired: return "the text holds a lone UTF-16 surrogate";
    case kTooDeep: {
      static const std::string deep = fmt::format("nested deeper than {} levels", kMaxDepth);
      return deep;
    }
    default: return std::nullopt;
  }
}

std::string compact(const Value& v) {
  return v.dump(-1, ' ', false, Value::error_handler_t::replace);
}

std::string compact(const Ordered& v) {
  return v.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

std::string pretty(const Ordered& v) {
  return v.dump(2, ' ', false, Ordered::error_handler_t::replace);
}

std::string_view type_name(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "a boolean";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: return "an integer";
    case Value::value_t::number_float: return "a number";
    case Value::value_t::string: return "a string";
    case Value::value_t::array: return "a list";
    case Value::value_t::object: return "an object";
    default: return "an unknown value";
  }
}

namespace detail {

std::string where_key(std::string_view record, std::string_view key) {
  return fmt::format("{}.{}", record, key);
}

Error wrong_type(std::string_view where, std::string_view expected) {
  return Error(fmt::format("{}: expected {}", where, expected));
}

}  // namespace detail

Result<Object> Object::of(const Value& v, std::string_view record) {
  if (!v.is_object()) return detail::wrong_type(record, "an object");
  return Object(v, std::string(record));
}

Result<const Value*> Object::find(std::string_view key) const {
  auto it = v_->find(key);
  if (it == v_->end()) return static_cast<const Value*>(nullptr);
  if (it->is_discarded()) return Error(fmt::format("{}: key \"{}\" given twice", record_, key));
  return &*it;
}

Error Object::missing(std::string_view key) const {
  return Error(fmt::format("{}: missing key \"{}\"", record_, key));
}

}  // namespace velmorin::json
