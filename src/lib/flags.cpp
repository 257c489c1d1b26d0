/*
 * Keeps one copy of the process's arguments and answers the flag questions from it; until
 * keep_args has run the list is empty and both flags read as absent.
 */
#include "lib/flags.hpp"

#include <algorithm>

#include "dictation/app.hpp"

namespace velmorin::lib {

namespace {
std::vector<std::string>& kept() {
  static auto* v = new std::vector<std::string>();  // read by tasks that may outlive main
  return *v;
}
}  // namespace

bool has_flag(std::span<const std::string> args, std::string_view flag) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return a == flag; });
}

// Element 0 stays the program's path, which the restart code relies on when it skips it.
void keep_args(int argc, char** argv) { kept().assign(argv, argv + argc); }
const std::vector<std::string>& args() { return kept(); }

bool background() { return has_flag(kept(), kBackgroundFlag); }
bool dictate() { return has_flag(kept(), dictation::kDictateFlag); }

}  // namespace velmorin::lib
