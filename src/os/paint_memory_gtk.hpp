// What a closed window keeps of its painting. GTK paints through cairo, which uploads each frame
// to the X server through shared-memory segments of a few MB that it keeps, resident, until it
// next needs one: a window closed all day would keep them all day.
#pragma once

namespace velmorin::os {

// Main thread. Called when one of the program's windows leaves the screen: soon after, the
// segments that no frame uses any more are given back.
void window_hidden();

}  // namespace velmorin::os
