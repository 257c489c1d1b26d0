// Reply bodies are text in the charset their Content-Type names (UTF-8 when none is named).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/text.hpp"

namespace velmorin::api {

// The charset parameter of a Content-Type value, lower-cased and unquoted; none when absent.
std::optional<std::string> charset_of(std::string_view content_type);

using text::is_utf8;

// The body as UTF-8 text: bytes that do not decode become U+FFFD, and a charset this system
// does not know is read as UTF-8. For error texts, which must never fail.
std::string decode_lossy(std::string_view body, std::string_view content_type);

// The body as UTF-8 text, or an error when it does not decode in its charset. For records:
// a token must never be altered on the way in.
Result<std::string> decode_strict(std::string_view body, std::string_view content_type);

}  // namespace velmorin::api
