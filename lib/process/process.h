// What the process makes sure of before anything else runs: what a parent
// hands over (descriptors) is treated as input that may be anything, and the
// process is sealed before any key exists.
//
// Call each once, from the first initialiser of the program, before any
// thread exists. Each returns nothing when done, or the reason when the
// system refuses; the process can run on without it.
#pragma once

#include <expected>
#include <string>

namespace process {

// Opens /dev/null on each of the standard descriptors 0, 1 and 2 that is
// closed, so that no descriptor the process opens later (a pipe, the X
// connection) can take their place and receive what is meant for standard
// output or error. Fails with "cannot open /dev/null" and the system's
// words, or when the descriptor it gets is not the one it wanted.
[[nodiscard]] std::expected<void, std::string> openStandardDescriptors();

// Makes the process non-dumpable and sets its core file limit to 0: no core
// file is written, and other unprivileged processes of the same user cannot
// attach to it or read its memory (/proc/PID/mem, ptrace). Fails with the
// step the system refused and its words; a refused core limit leaves the
// process dumpable.
[[nodiscard]] std::expected<void, std::string> seal();

}  // namespace process
