// One strict reader for every JSON record the program reads (settings file, service replies,
// stored sign-in, recogniser results) and the two writers: compact with sorted keys for what
// goes to the service, declaration order where a record declares one.
//
// Reading errors name the record, the key or the expected type, never the value: tokens pass
// through these readers.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace velmorin::json {

using Value = nlohmann::json;           // objects keep their keys sorted
using Ordered = nlohmann::ordered_json; // objects keep insertion order

// What the parser does with a key given twice in one object.
enum class Repeated {
  // The key's value becomes a mark that `Object` refuses when a record reads that key: a
  // record rejects a repeated key among the keys it reads, and skips the ones it does not.
  marked,
  // The last value stands, as browsers read it; for bodies read for a message only.
  last_wins,
};

// How deep arrays and objects may nest in a document that comes from outside: copies, writers
// and comparisons of a value recurse once per level.
inline constexpr std::size_t kMaxDepth = 256;

// What the parser does with a string holding a lone UTF-16 surrogate (an escape such as
// "\ud800" that no other half follows) and with an array or object nested deeper than
// kMaxDepth.
enum class Unreadable {
  // The whole document is an error.
  refused,
  // The value becomes a mark in its place (see `mark_reason`), for messages whose every call
  // must still be answered: a reader refuses the mark only where it reads it.
  marked,
};

// Parses one JSON document; text that is not UTF-8, or anything after the value is an error.
// `what` names the document in the error.
Result<Value> parse(std::string_view text, std::string_view what,
                    Repeated repeated = Repeated::marked,
                    Unreadable unreadable = Unreadable::refused);

// Why the parser left `v` in place of a value of the document ("the key is given twice"), or
// none for a value the document holds as written.
std::optional<std::string_view> mark_reason(const Value& v);

// Compact text (no spaces or line breaks); never throws on text that is not UTF-8.
std::string compact(const Value& v);
std::string compact(const Ordered& v);
// Two-space indentation, ": " after keys, no trailing newline.
std::string pretty(const Ordered& v);

// An optional value for a writer: the value, or null when absent.
template <class J = Ordered, class T>
J or_null(const std::optional<T>& v) {
  return v ? J(*v) : J(nullptr);
}

// The name of a JSON type as errors print it.
std::string_view type_name(const Value& v);

// How a field of type T is read. Specialise (or give T a static `read_json(const Value&,
// std::string_view where)`) for records and enumerations.
template <class T, class = void>
struct Read;

template <class T>
Result<T> read_as(const Value& v, std::string_view where) {
  return Read<T>::read(v, where);
}

namespace detail {
std::string where_key(std::string_view record, std::string_view key);
Error wrong_type(std::string_view where, std::string_view expected);
}  // namespace detail

template <>
struct Read<bool> {
  static Result<bool> read(const Value& v, std::string_view where) {
    if (!v.is_boolean()) return detail::wrong_type(where, "a boolean");
    return v.get<bool>();
  }
};

template <>
struct Read<std::string> {
  static Result<std::string> read(const Value& v, std::string_view where) {
    if (!v.is_string()) return detail::wrong_type(where, "a string");
    return v.get<std::string>();
  }
};

// Integers: a fraction, a negative value for an unsigned type or anything out of range is
// the wrong type, as a text would be.
template <class T>
struct Read<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Result<T> read(const Value& v, std::string_view where) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
    } else if (v.is_number_integer()) {
      auto i = v.get<std::int64_t>();
      if constexpr (std::is_signed_v<T>) {
        if (i >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
            i <= static_cast<std::int64_t>(std::numeric_limits<T>::max()))
          return static_cast<T>(i);
      } else {
        if (i >= 0 && static_cast<std::uint64_t>(i) <=
                          static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          return static_cast<T>(i);
      }
    }
    return detail::wrong_type(where, integer_name());
  }
  static std::string integer_name() {
    return std::string(std::is_signed_v<T> ? "a signed " : "an unsigned ") +
           std::to_string(sizeof(T) * 8) + "-bit integer";
  }
};

template <class T>
struct Read<std::vector<T>> {
  static Result<std::vector<T>> read(const Value& v, std::string_view where) {
    if (!v.is_array()) return detail::wrong_type(where, "a list");
    std::vector<T> out;
    out.reserve(v.size());
    std::string item_where = std::string(where) + "[]";
    for (const auto& item : v) out.push_back(VTRY(Read<T>::read(item, item_where)));
    return out;
  }
};

template <class T>
struct Read<T, std::void_t<decltype(T::read_json(std::declval<const Value&>(),
                                                  std::declval<std::string_view>()))>> {
  static Result<T> read(const Value& v, std::string_view where) { return T::read_json(v, where); }
};

// Reads the fields of one object. Keys the record does not name are never looked at.
//   required: a missing key or null is an error
//   with_default: a missing key gives the default, null is an error
//   optional: a missing key and null both give absent
class Object {
 public:
  // Fails unless `v` is an object. `record` names it in errors ("settings", "bootstrap.stt").
  static Result<Object> of(const Value& v, std::string_view record);

  template <class T>
  Result<T> required(std::string_view key) const {
    const Value* v = VTRY(find(key));
    if (!v) return missing(key);
    return Read<T>::read(*v, detail::where_key(record_, key));
  }

  template <class T>
  Result<T> with_default(std::string_view key, T fallback) const {
    const Value* v = VTRY(find(key));
    if (!v) return fallback;
    return Read<T>::read(*v, detail::where_key(record_, key));
  }

  template <class T>
  Result<std::optional<T>> optional(std::string_view key) const {
    const Value* v = VTRY(find(key));
    if (!v || v->is_null()) return std::optional<T>{};
    auto r = Read<T>::read(*v, detail::where_key(record_, key));
    if (!r) return std::move(r).error();
    return std::optional<T>(r.take());
  }

  // A key given twice counts as present.
  bool has(std::string_view key) const { return v_->contains(key); }
  const std::string& record() const { return record_; }
  // The sub-record name for a nested object ("bootstrap" + "stt" -> "bootstrap.stt").
  std::string nested(std::string_view key) const { return detail::where_key(record_, key); }

 private:
  Object(const Value& v, std::string record) : v_(&v), record_(std::move(record)) {}
  // The key's value, null when missing, an error when the key was given twice.
  Result<const Value*> find(std::string_view key) const;
  Error missing(std::string_view key) const;

  const Value* v_;
  std::string record_;
};

}  // namespace velmorin::json
