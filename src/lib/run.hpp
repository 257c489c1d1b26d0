// Process entry: builds and runs the application.
#pragma once

namespace velmorin::lib {

// Returns the process's exit status.
int run(int argc, char** argv);

}  // namespace velmorin::lib
