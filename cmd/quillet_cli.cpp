// Generate QZR Account Key: the program's entry.
//
// Start-up order: the command-line descriptor (and with it the signal watch)
// is made during static initialisation, before main builds any part of the
// window; main then builds the window and runs it until it is closed.
#include <cstdio>
#include <memory>
#include <string_view>

#include "app.h"
#include "cliutils.h"
#include "keywindow.h"
#include "window.h"

constexpr std::string_view clientIdentifier = "tarnvox";
constexpr std::string_view version = "1.0";

// Kept for the life of the process; nothing reads it.
const std::unique_ptr<cli::App> app = cli::NewApp(clientIdentifier, version, "vell client");

int main() {
  ui::App application;
  ui::Window myWindow(keywindow::windowTitle);
  keywindow::buildMainWindow(myWindow);
  if (const auto error = application.run(myWindow)) {
    std::fprintf(stderr, "quillet_cli: %s\n", error->c_str());
    return 1;
  }
  return 0;
}
