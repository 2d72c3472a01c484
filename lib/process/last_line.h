// The last line of a process that ends at once (a lost display, no memory
// left): system calls only, nothing allocated, so safe in Xlib's I/O error
// handler; any thread. Signals end the process as lib/cli decides.
#pragma once

#include <string_view>

namespace process {

// "<program>: " `line` and a line feed on standard error, in one write.
void writeLastLine(std::string_view line);

// writeLastLine(`line`), then _exit(1): nothing torn down, nothing wiped.
[[noreturn]] void endWithLine(std::string_view line);

}  // namespace process
