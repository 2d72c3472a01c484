// The last line of a process that ends at once, with no teardown (a lost
// display, memory that cannot be had): system calls only, nothing
// allocated, so safe in Xlib's I/O error handler. Signals end the process
// as lib/cli decides. Any thread.
#pragma once

#include <string_view>

namespace process {

// "<program>: " `line` and a line feed on standard error, in one write.
void writeLastLine(std::string_view line);

// writeLastLine(`line`), then _exit(1): nothing torn down, nothing wiped.
[[noreturn]] void endWithLine(std::string_view line);

}  // namespace process
