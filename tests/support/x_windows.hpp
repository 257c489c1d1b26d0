// The test X server's top-level windows as another client sees them: by title, mapped or not,
// and closed as a window manager's close button would.
#pragma once

#include <string>
#include <vector>

namespace velmorin::test {

struct XWindow {
  unsigned long id = 0;
  std::string title;
  bool viewable = false;
};

// Every window under the root whose title is `title`, with its map state.
std::vector<XWindow> x_windows_titled(const std::string& title);
// Whether one of them is viewable.
bool x_window_viewable(const std::string& title);
// Sends WM_DELETE_WINDOW to every viewable window titled `title`; how many got it.
int x_close_windows(const std::string& title);

}  // namespace velmorin::test
