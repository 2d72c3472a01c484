// The command-line library: the application descriptor and the process's
// signal watch.
//
// NewApp installs the watch (INT, TERM, QUIT, HUP): the first watched signal
// writes its line ("interrupt", "terminated", "quit" or "hangup" and a line
// feed, one unbuffered write to standard output) and the process ends with
// status 1 five seconds later, or at once after three further lines. While
// a line is owed for a signal already delivered, a normal exit of the
// process waits for it, briefly and bounded, so the line is never lost.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace cli {

// A command-line application descriptor. Plain data; nothing runs it.
struct App {
  std::string name;     // base name of the program's first argument
  std::string version;
  std::string usage;
};

// The identifier given to the latest NewApp; empty before the first.
extern std::string cliIdentifier;

// Installs a fresh signal watch (first cancelling every earlier signal
// subscription of the process), records `identifier` in cliIdentifier and
// returns a descriptor named after the program's first argument (read from
// the C library, not from main's arguments; empty when the argument list
// was empty), with `version` and `usage`. Reports nothing, fails never.
// Call from one thread, normally during static initialisation.
[[nodiscard]] std::unique_ptr<App> NewApp(std::string_view identifier, std::string_view version,
                                          std::string_view usage);

}  // namespace cli
