// Whole-file reads and writes. A file written here holds either its old content or all of the
// new: the bytes go to a temporary file of their own beside the target, are flushed to disk and
// the temporary file is renamed over the target.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace velmorin::file {

// The whole content; none when the file does not exist; an error for any other failure.
Result<std::optional<std::string>> read(const std::filesystem::path& path);

// Replaces `target` whole. A file that exists keeps its permission bits; a new one gets `mode`
// less the umask.
Result<void> write_whole(const std::filesystem::path& target, std::string_view bytes,
                         unsigned mode = 0666);

}  // namespace velmorin::file
