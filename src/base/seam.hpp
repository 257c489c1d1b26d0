// A process-wide implementation that tests replace: the one way a fake is put in place of a
// part the engine reaches without an application handle (the audio host, the credential
// store) or that sits deep in the engine's road (cues, transcription, the recogniser start).
// Read with `get`, swapped whole with `replace`; a reader keeps the copy it took.
#pragma once

#include "base/guarded.hpp"

namespace velmorin {

template <class T>
using Seam = Guarded<T>;

}  // namespace velmorin
