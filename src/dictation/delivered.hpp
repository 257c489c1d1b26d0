// The result of transcribing one dictation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velmorin::dictation {

struct Delivered {
  // The template the text was meant to follow, whether or not the layout succeeded.
  std::optional<std::int64_t> note_template_id;
  std::string transcript;  // the raw recognised text
  std::string text;        // the text to paste
  std::string language;
  friend bool operator==(const Delivered&, const Delivered&) = default;
};

}  // namespace velmorin::dictation
