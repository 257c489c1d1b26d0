#include "base/json.hpp"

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

}  // namespace

Result<Value> parse(std::string_view text, std::string_view what, Repeated repeated) {
  // nlohmann keeps the last of two equal keys; records must see the repetition, but only for
  // the keys they read, so it is marked in place and left for `Object` to report.
  std::vector<OpenObject> open;
  auto track = [&open, repeated](int /*depth*/, Value::parse_event_t event, Value& parsed) {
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
