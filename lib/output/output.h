// Standard output as a task of its own: callers hand over whole lines and
// never wait for the device behind descriptor 1.
//
// A pipe nobody reads, a terminal on hold, a reader that has gone or a full
// disk must not stall the window, the signal watch or their clocks, nor end
// the process by SIGPIPE. So lines go to one writer thread through a small
// queue; the writer puts each line out whole, in order, and drops a line the
// device refuses. While the writer is stuck, lines beyond the queue's room
// are dropped at once.
//
// Lines still queued when the process ends are lost unless somebody drains
// them first; the signal watch (lib/cli) does so at every ending of the
// process. State lives for the whole process and is never freed. Thread-safe.
#pragma once

#include <chrono>
#include <string_view>

namespace output {

// Queues `line` (which carries its own line feed) for standard output and
// returns at once. Returns false when the line was dropped: the queue is
// full, or the writer thread could not be started.
bool writeLine(std::string_view line);

// Waits until every line queued before the call has been written or
// dropped, for at most `limit`. Returns whether it got there in time.
[[nodiscard]] bool drain(std::chrono::milliseconds limit);

}  // namespace output
