// Generate QZR Account Key: the program's entry.
//
// Start-up (cli::StartUp), all of it during static initialisation of this
// file, before main builds any part of the window:
//   1. the process is made safe: closed standard descriptors are opened on
//      /dev/null, and the process is sealed (no core file, no peer may read
//      its memory) before any key can exist;
//   2. the command-line descriptor is made, and with it the signal watch,
//      before any other thread exists.
// main then builds the window, lets the watch end its loop on INT and TERM
// and take a secret off the clipboard before an ending of its own (the
// watch in lib/cli decides every signal ending), and runs the window until
// it is closed. If the accessibility bridge was left stuck on its bus
// at the close, the process ends without exit()'s teardown, which would
// unload and finalise the libraries that thread is still in; the status is
// the same.
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>

#include "desktop/shell.h"
#include "cli/cliutils.h"
#include "cmd/keywindow.h"
#include "quillet_version.h"
#include "ui/window.h"
#include "resources/window_icons.h"

namespace {

void complain(const std::string& text) {
  const std::string line = "quillet_cli: " + text + "\n";
  [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

constexpr std::string_view clientIdentifier = "tarnvox";
constexpr std::string_view version = quillet::projectVersion;

// Kept for the life of the process; nothing reads it.
const std::unique_ptr<cli::App> app = cli::StartUp(clientIdentifier, version, "vell client");

namespace {

// The window's whole life; its status is main's.
int runWindow() {
  desktop::Shell shell;
  // The class is the desktop entry's StartupWMClass (packaging/quillet.desktop).
  shell.setDesktopIdentity(
      {.className = "quillet", .instanceName = "quillet_cli", .iconPngs = resources::WindowIconPngs});
  ui::Window myWindow(keywindow::windowTitle);
  keywindow::buildMainWindow(myWindow);
  cli::endLoopWith(&desktop::Shell::requestStop);
  cli::withdrawSecretWith(&desktop::Shell::withdrawSecret);
  if (const auto ran = shell.run(myWindow); !ran) {
    complain(ran.error());
    return 1;
  }
  return 0;
}

}  // namespace

int main() {
  const int status = runWindow();
  // Everything main made is gone (the keys wiped); a thread stuck inside
  // the accessibility libraries must not see them torn down.
  if (desktop::Shell::leftThreadsBehind()) cli::endWithoutTeardown(status);
  return status;
}
