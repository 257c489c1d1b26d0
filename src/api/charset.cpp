/*
 * Turns reply bytes into UTF-8 text, leniently for error messages and strictly for records. Both
 * ways start from the lower-cased charset of the Content-Type value: none, or a UTF-8 name, is
 * handled by direct UTF-8 checks, and another name goes to an iconv converter built for that one
 * body. A name iconv cannot open falls back to UTF-8. The lenient way puts U+FFFD where bytes do
 * not decode; the strict way gives an error.
 */
#include "api/charset.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include <fmt/format.h>
#include <iconv.h>

namespace velmorin::api {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_utf8_name(std::string_view cs) { return cs == "utf-8" || cs == "utf8"; }

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    // A length of 0 means no valid sequence starts here. Just one byte is then dropped, so a good
    // character after it survives: 'a', 0xFF, 'b' becomes 'a', U+FFFD, 'b'.
    std::size_t n = text::utf8_sequence(s);
    if (n == 0) {
      out += kReplacement;
      n = 1;
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

}  // namespace

namespace {

class Converter {
 public:
  explicit Converter(const std::string& from) : cd_(iconv_open("UTF-8", from.c_str())) {}
  ~Converter() {
    // iconv_open reports failure as (iconv_t)-1, which must not be closed.
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Converts all of `in`; bytes that do not convert are replaced (lossy) or end it (strict).
  std::optional<std::string> run(std::string_view in, bool lossy) {
    std::string out;
    char buf[4096];
    auto* src = const_cast<char*>(in.data());
    std::size_t left = in.size();
    for (;;) {
      char* dst = buf;
      std::size_t room = sizeof buf;
      std::size_t r = left ? iconv(cd_, &src, &left, &dst, &room) : iconv(cd_, nullptr, nullptr, &dst, &room);
      // Kept before the result is looked at, since a call that fails may already have converted
      // part of the input.
      out.append(buf, static_cast<std::size_t>(dst - buf));
      if (r != static_cast<std::size_t>(-1)) {
        if (left == 0) {
          // Flushes any shift state once the input is used up.
          dst = buf;
          room = sizeof buf;
          iconv(cd_, nullptr, nullptr, &dst, &room);
          out.append(buf, static_cast<std::size_t>(dst - buf));
          return out;
        }
        continue;
      }
      // The buffer is full, not the input bad: `src` and `left` have moved on, so the next pass
      // resumes there with an empty buffer.
      if (errno == E2BIG) continue;
      if (!lossy) return std::nullopt;
      // EILSEQ or a truncated sequence at the end (EINVAL).
      out += kReplacement;
      // Steps over one byte and then resets the converter, so decoding restarts in the initial
      // shift state.
      ++src;
      --left;
      iconv(cd_, nullptr, nullptr, nullptr, nullptr);
      if (left == 0) return out;
    }
  }

 private:
  iconv_t cd_;
};

}  // namespace

std::optional<std::string> charset_of(std::string_view content_type) {
  auto semi = content_type.find(';');
  while (semi != std::string_view::npos) {
    std::string_view rest = content_type.substr(semi + 1);
    auto next = rest.find(';');
    std::string_view param = trim(rest.substr(0, next));
    // `next` counts from `rest`, so it is shifted to an index in the whole value: in "a;b;c", semi
    // 1 and next 1 give 3. It must move before the `continue`s below, or they would repeat the
    // same parameter.
    semi = next == std::string_view::npos ? next : semi + 1 + next;
    auto eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name;
    for (char c : trim(param.substr(0, eq))) name += lower(c);
    if (name != "charset") continue;
    std::string_view value = trim(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    std::string cs;
    for (char c : value) cs += lower(c);
    if (cs.empty()) return std::nullopt;
    return cs;
  }
  return std::nullopt;
}

std::string decode_lossy(std::string_view body, std::string_view content_type) {
  auto cs = charset_of(content_type);
  if (!cs || is_utf8_name(*cs)) return utf8_lossy(body);
  Converter conv(*cs);
  if (!conv.ok()) return utf8_lossy(body);
  auto out = conv.run(body, /*lossy=*/true);
  return out ? *out : utf8_lossy(body);
}

Result<std::string> decode_strict(std::string_view body, std::string_view content_type) {
  auto as_utf8 = [body]() -> Result<std::string> {
    if (!is_utf8(body)) return Error("the reply is not valid UTF-8 text");
    return std::string(body);
  };
  auto cs = charset_of(content_type);
  if (!cs || is_utf8_name(*cs)) return as_utf8();
  Converter conv(*cs);
  // As for error texts, a charset this system does not know is read as UTF-8.
  if (!conv.ok()) return as_utf8();
  // A 0xFF byte under "us-ascii" ends the conversion here with an error, where `decode_lossy`
  // would put U+FFFD.
  auto out = conv.run(body, /*lossy=*/false);
  if (!out) return Error(fmt::format("the reply is not valid {} text", *cs));
  return std::move(*out);
}

}  // namespace velmorin::api
