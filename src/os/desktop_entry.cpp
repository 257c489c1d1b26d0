/*
 * Turns argument lists into Exec values and back, and collects the keys of an entry's main group.
 * An Exec value carries two layers: the quoting of each argument inside, and the string escapes of
 * the file format around it. exec_argument applies them in that order and parse_exec undoes them
 * in reverse. main_group therefore leaves Exec escaped, so that its value can go straight to
 * parse_exec; unescaping it twice would eat backslashes.
 */
#include "os/desktop_entry.hpp"

namespace velmorin::os::desktop_entry {

namespace {

constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
// Inside double quotes these take a backslash.
constexpr std::string_view kQuotedEscapes = "\"`$\\";

std::string escape_string(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string unescape_string(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A lone backslash at the end has nothing to escape and is kept.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    switch (s[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default:
        // Unknown escapes keep both characters, so a \$ written with a single backslash still
        // reaches parse_exec as an escaped dollar sign.
        out += '\\';
        out += s[i];
    }
  }
  return out;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

// The argument a\b becomes "a\\b" when quoted and "a\\\\b" after the string escapes; 50% becomes
// 50%% and needs no quotes. An empty argument is quoted, since otherwise it would vanish between
// the separating blanks.
std::string exec_argument(std::string_view arg) {
  std::string codes;
  for (char c : arg) {
    codes += c;
    if (c == '%') codes += '%';
  }
  bool quote = codes.empty() || codes.find_first_of(kReserved) != std::string::npos;
  if (!quote) return escape_string(codes);
  std::string quoted = "\"";
  for (char c : codes) {
    if (kQuotedEscapes.find(c) != std::string_view::npos) quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return escape_string(quoted);
}

std::string exec_value(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += exec_argument(a);
  }
  return out;
}

std::optional<std::vector<std::string>> parse_exec(std::string_view value) {
  std::string line = unescape_string(value);
  std::vector<std::string> args;
  std::size_t i = 0;
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) break;
    std::string arg;
    bool field_only = true;  // an argument that was nothing but field codes goes away
    if (line[i] == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        char c = line[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\') {
          // Inside quotes a backslash may stand only before one of the characters in
          // kQuotedEscapes; anything else breaks the quoting.
          if (i == line.size() || kQuotedEscapes.find(line[i]) == std::string_view::npos)
            return std::nullopt;
          c = line[i++];
        }
        arg += c;
      }
      if (!closed) return std::nullopt;
      // The closing quote must end the argument: "a"b is refused, not joined.
      if (i < line.size() && line[i] != ' ' && line[i] != '\t') return std::nullopt;
      // Quoted arguments are kept even when nothing is left of them, so "" and "%u" both give an
      // empty argument, while a bare %u gives none.
      field_only = false;
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
        char c = line[i++];
        if (c == '"' || c == '\\') return std::nullopt;  // reserved outside quotes
        arg += c;
      }
    }
    // Field codes: "%%" is a percent sign, any other is expanded to nothing here.
    std::string plain;
    for (std::size_t k = 0; k < arg.size(); ++k) {
      // A percent sign at the very end has no code letter and stays as it is; --x=%u gives --x=.
      if (arg[k] == '%' && k + 1 < arg.size()) {
        if (arg[++k] == '%') {
          plain += '%';
          field_only = false;
        }
        continue;
      }
      plain += arg[k];
      field_only = false;
    }
    if (!field_only) args.push_back(std::move(plain));
  }
  return args;
}

std::map<std::string, std::string> main_group(std::string_view text) {
  std::map<std::string, std::string> keys;
  bool in_main = false;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto raw = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    auto line = trim_blanks(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Any other group header switches collecting off, so keys of further groups do not mix in.
      in_main = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(trim_blanks(line.substr(0, eq)));
    // Trimmed before unescaping, so a blank written as \s at either end survives.
    auto value = trim_blanks(line.substr(eq + 1));
    if (key.empty() || keys.count(key)) continue;
    keys.emplace(key, key == "Exec" ? std::string(value) : unescape_string(value));
  }
  return keys;
}

}  // namespace velmorin::os::desktop_entry
