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

// Makes `folder` and any missing parent, each one it makes 0700: what the program keeps is the
// user's own.
Result<void> make_folder(const std::filesystem::path& folder);

// Takes the group's and others' permission bits off `path` and, for a folder, off everything
// in it; links are not followed, and a missing path is no error.
Result<void> keep_private(const std::filesystem::path& path);

}  // namespace velmorin::file
