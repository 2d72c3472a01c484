// The command-line library: the application descriptor and the process's
// signal watch, which alone decides how a signal ends the process.
//
// NewApp installs the watch on INT, TERM, QUIT and HUP. One task takes the
// watched signals one at a time, in the order they were delivered, and
// settles what each one means before it takes the next:
//   - every signal taken gets its line ("interrupt", "terminated", "quit" or
//     "hangup" and a line feed) on standard output, through lib/output, so a
//     device that blocks or fails never holds the watch up;
//   - the first one starts a 5 s clock: when it runs out the process ends
//     with status 1;
//   - the third signal taken after the first ends the process with status 1
//     at once, unless the event loop is already ending (below);
//   - an INT or TERM asks the event loop to end through the function given
//     to endLoopWith(). If it reports that a loop was running, the process
//     is on its way to a normal exit (main returns, status 0), and no later
//     signal changes that; only the 5 s clock still stands, for a loop that
//     never ends.
// Once main has returned and exit() has begun, the watch ends nothing: the
// normal exit's status stands. At every ending of its own the watch gives
// the lines already handed to standard output a moment to go out, then has
// a secret taken off the clipboard (withdrawSecretWith()), since the loop's
// end, which does that, never runs.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace cli {

// A command-line application descriptor. Plain data; nothing runs it.
struct App {
  std::string name;  // base name of the program's first argument
  std::string version;
  std::string usage;
};

// The identifier given to the latest NewApp; empty before the first.
extern std::string cliIdentifier;

// Installs a fresh signal watch (first cancelling every earlier signal
// subscription of the process), records `identifier` in cliIdentifier and
// returns a descriptor named after the program's first argument (read from
// the C library, not from main's arguments; empty when the argument list
// was empty), with `version` and `usage`. Call from one thread, before any
// other thread exists (normally during static initialisation): the watched
// signals are blocked in the calling thread and so in the threads made from
// then on, and lib/signals' dispatcher alone takes them. If the watch
// cannot be installed, one line says why on standard error and the
// descriptor is returned all the same.
[[nodiscard]] std::unique_ptr<App> NewApp(std::string_view identifier, std::string_view version,
                                          std::string_view usage);

// The process's whole start-up, in the order it must happen: closed
// standard descriptors are opened on /dev/null and the process is sealed
// (lib/process: no core file, no peer may read its memory), then NewApp
// installs the signal watch with `identifier`, `version` and `usage`, and
// its descriptor is returned. Call it once, from the program's first static
// initialiser, before any other thread exists. A step the system refuses
// gets one line on standard error ("<program>: <why>"), and the process
// goes on without it.
[[nodiscard]] std::unique_ptr<App> StartUp(std::string_view identifier, std::string_view version,
                                           std::string_view usage);

// How the watch ends the event loop: a function that asks the loop to end
// and returns whether a loop was running (and so will end, letting main
// return). It runs on the watch's task, so it must be thread-safe and must
// not wait for the loop. Until it is set, INT and TERM end the process as
// QUIT and HUP do (the loop has not started). Set it once, before the loop
// starts; desktop::Shell::requestStop is such a function.
void endLoopWith(bool (*stopLoop)());

// What the watch runs before it ends the process: a function that takes a
// secret off the clipboard and returns once it is gone, or within a bound
// of its own. It runs on the watch's task, so it must be thread-safe. Until
// it is set the watch ends the process without it. Set it once, before the
// loop starts; desktop::Shell::withdrawSecret is such a function.
void withdrawSecretWith(void (*withdrawSecret)());

// Ends the process with `status` as a return from main would, except that
// no atexit handler and no static or library destructor runs: for a process
// in which a thread is still inside a library (one that could not be ended
// in time) that exit()'s teardown would pull from under it. From then on
// the watch ends nothing, and the lines already handed to standard output
// are given their moment first, as at every ending. Call it from main once
// everything main made is gone.
[[noreturn]] void endWithoutTeardown(int status);

}  // namespace cli
