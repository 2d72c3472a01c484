// What the writer (output.cpp) needs of the system: a line put out whole on
// standard output, and a thread of its own. output_posix.cpp and
// output_win32.cpp are the two forms; the build takes its target's.
#pragma once

#include <functional>
#include <string_view>

namespace output::device {

// Writes all of `line` to standard output, however the device splits it;
// a line the device refuses is dropped, and the refusal leaves nothing
// pending. Called from the writer thread only.
void put(std::string_view line);

// Starts `body` on a detached thread; false with nothing started. The
// caller's thread is as it was, whatever happens.
bool startWriter(std::function<void()> body);

}  // namespace output::device
