/*
 * Turns the JSON arguments of a page's call into typed values or an error text. Args finds a value
 * by key, a reader checks its JSON type and converts it, and a failure travels back as a reason
 * that Args wraps with the key and the command. A preferences patch is first reduced, from object
 * or array form, to one array of pointers in field order, which a single function then converts.
 * These pointers, like the one Args holds, point into the caller's JSON, which must outlive them.
 */
#include "commands/args.hpp"

#include <fmt/format.h>

namespace velmorin::commands {

namespace {

// The key list, the indices in patch_from and the "8 elements" error text all depend on this count
// and change together with it.
constexpr std::size_t kPatchFields = 8;

// A value the parser marked (a key given twice, text with a lone surrogate) says so, whatever
// was expected of it.
std::optional<Error> marked(std::string_view where, const json::Value& v) {
  if (auto reason = json::mark_reason(v)) return Error(fmt::format("{}: {}", where, *reason));
  return std::nullopt;
}

Error expected(std::string_view where, const json::Value& v, std::string_view what) {
  if (auto m = marked(where, v)) return *m;
  return Error(fmt::format("{}: invalid type {}, expected {}", where, json::type_name(v), what));
}

// null is absent; anything else must read as T.
template <class T, class F>
Result<std::optional<T>> field(const json::Value* v, F&& read) {
  // A missing key and a JSON null both succeed with an empty optional, so a patch cannot tell them
  // apart.
  if (!v || v->is_null()) return std::optional<T>{};
  auto r = read(*v);
  if (!r) return std::move(r).error();
  return std::optional<T>(r.take());
}

Result<bool> read_bool(const json::Value& v, std::string_view where) {
  if (!v.is_boolean()) return expected(where, v, "a boolean");
  return v.get<bool>();
}

Result<std::string> read_string(const json::Value& v, std::string_view where) {
  if (!v.is_string()) return expected(where, v, "a string");
  return v.get<std::string>();
}

Result<std::int64_t> read_i64(const json::Value& v, std::string_view where) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  // Compared while still unsigned, so a large value cannot wrap to a negative one:
  // 9223372036854775807 passes, 9223372036854775808 falls through to the error.
  if (v.is_number_unsigned() &&
      v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  return expected(where, v, "a signed 64-bit integer");
}

Result<std::uint64_t> read_u64(const json::Value& v, std::string_view where) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // The sign is tested before the cast, which would turn -1 into 18446744073709551615.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return expected(where, v, "an unsigned 64-bit integer");
}

Result<config::Theme> read_theme(const json::Value& v, std::string_view where) {
  // Checked here because the error below, shared by a wrong type and an unknown name, does not go
  // through expected().
  if (auto m = marked(where, v)) return *m;
  if (v.is_string())
    if (auto t = config::theme_named(v.get_ref<const std::string&>())) return *t;
  return Error(fmt::format("{}: expected one of \"dark\", \"light\", \"system\"", where));
}

Result<std::vector<std::string>> read_names(const json::Value& v, std::string_view where) {
  if (!v.is_array()) return expected(where, v, "a list of strings");
  std::vector<std::string> out;
  // The first item that is not a string ends the read; its error names the list, not the position.
  // An empty list is accepted.
  for (const auto& item : v) out.push_back(VTRY(read_string(item, where)));
  return out;
}

// A null entry means the field was not given. Fields are read in index order and the first failure
// returns, so with both theme and base_url wrong only theme is reported.
Result<PreferencesPatch> patch_from(const json::Value* const (&f)[kPatchFields]) {
  PreferencesPatch p;
  auto b = [](std::string_view where) {
    return [where](const json::Value& v) { return read_bool(v, where); };
  };
  p.ai_cleanup = VTRY(field<bool>(f[0], b("ai_cleanup")));
  p.sounds = VTRY(field<bool>(f[1], b("sounds")));
  p.theme = VTRY(field<config::Theme>(f[2], [](const json::Value& v) { return read_theme(v, "theme"); }));
  p.save_dictations = VTRY(field<bool>(f[3], b("save_dictations")));
  p.start_at_login = VTRY(field<bool>(f[4], b("start_at_login")));
  p.hotkey = VTRY(field<ShortcutPatch>(f[5], [](const json::Value& v) { return read_shortcut_patch(v); }));
  p.double_tap_ms = VTRY(field<std::uint64_t>(
      f[6], [](const json::Value& v) { return read_u64(v, "double_tap_ms"); }));
  p.base_url = VTRY(field<std::string>(f[7], [](const json::Value& v) { return read_string(v, "base_url"); }));
  return p;
}

}  // namespace

Result<ShortcutPatch> read_shortcut_patch(const json::Value& v) {
  const json::Value* key = nullptr;
  const json::Value* modifiers = nullptr;
  if (v.is_object()) {
    auto k = v.find("key");
    if (k == v.end()) return Error("hotkey: missing field \"key\"");
    key = &*k;
    // Without this key the pointer stays null and the modifiers come out empty. An explicit null
    // is still passed to read_names, which refuses it.
    if (auto m = v.find("modifiers"); m != v.end()) modifiers = &*m;
  } else if (v.is_array()) {
    if (v.empty()) return Error("hotkey: invalid length 0, expected struct ShortcutPatch");
    if (v.size() > 2)
      return Error(fmt::format("hotkey: invalid length {}, expected struct ShortcutPatch with 2 elements",
                               v.size()));
    key = &v[0];
    if (v.size() == 2) modifiers = &v[1];
  } else {
    // A marked value also ends here, and expected() then gives the mark's reason.
    return expected("hotkey", v, "struct ShortcutPatch");
  }
  ShortcutPatch out;
  out.key = VTRY(read_string(*key, "hotkey.key"));
  if (modifiers) out.modifiers = VTRY(read_names(*modifiers, "hotkey.modifiers"));
  return out;
}

Result<PreferencesPatch> read_preferences_patch(const json::Value& v) {
  static constexpr std::string_view kKeys[kPatchFields] = {
      "ai_cleanup", "sounds", "theme", "save_dictations",
      "start_at_login", "hotkey", "double_tap_ms", "base_url"};
  // Starts as all null, so a key not found below reads as absent.
  const json::Value* fields[kPatchFields] = {};
  if (v.is_object()) {
    for (std::size_t i = 0; i < kPatchFields; ++i)
      if (auto it = v.find(kKeys[i]); it != v.end()) fields[i] = &*it;
  } else if (v.is_array()) {
    // Position alone names a field here, so a shorter list is refused rather than padded. Skipped
    // fields are written as null: [null, null, "dark", null, null, null, null, null] changes only
    // the theme.
    if (v.size() != kPatchFields)
      return Error(fmt::format("invalid length {}, expected struct PreferencesPatch with 8 elements",
                               v.size()));
    for (std::size_t i = 0; i < kPatchFields; ++i) fields[i] = &v[i];
  } else if (auto reason = json::mark_reason(v)) {
    return Error(std::string(*reason));
  } else {
    return Error(fmt::format("invalid type {}, expected struct PreferencesPatch", json::type_name(v)));
  }
  return patch_from(fields);
}

const json::Value* Args::find(std::string_view key) const {
  // A payload that is not an object acts as one without keys: required arguments are reported
  // missing, optional ones come out empty.
  if (!payload_->is_object()) return nullptr;
  auto it = payload_->find(key);
  return it == payload_->end() ? nullptr : &*it;
}

Error Args::invalid(std::string_view key, std::string_view reason) const {
  return Error(fmt::format("invalid argument \"{}\" of command {}: {}", key, command_, reason));
}

Result<bool> Args::boolean(std::string_view key) const {
  const json::Value* v = find(key);
  // Only an absent key stops here; a JSON null goes on to read_bool and fails as a wrong type.
  if (!v) return invalid(key, "missing required key");
  auto r = read_bool(*v, key);
  if (!r) return invalid(key, r.error().message());
  return r;
}

Result<std::string> Args::text(std::string_view key) const {
  const json::Value* v = find(key);
  if (!v) return invalid(key, "missing required key");
  auto r = read_string(*v, key);
  if (!r) return invalid(key, r.error().message());
  return r;
}

Result<std::optional<std::string>> Args::text_or_null(std::string_view key) const {
  // A null pointer from find() goes straight in, since field() takes it as absent; hence no
  // missing-key error here.
  auto r = field<std::string>(find(key), [key](const json::Value& v) { return read_string(v, key); });
  if (!r) return invalid(key, r.error().message());
  return r;
}

Result<std::optional<std::int64_t>> Args::integer_or_null(std::string_view key) const {
  auto r = field<std::int64_t>(find(key), [key](const json::Value& v) { return read_i64(v, key); });
  if (!r) return invalid(key, r.error().message());
  return r;
}

Result<PreferencesPatch> Args::patch(std::string_view key) const {
  const json::Value* v = find(key);
  if (!v) return invalid(key, "missing required key");
  auto r = read_preferences_patch(*v);
  if (!r) return invalid(key, r.error().message());
  return r;
}

}  // namespace velmorin::commands
