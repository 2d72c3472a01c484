// Generate QZR Account Key: builds the main window and runs it until it is
// closed.
#include <cstdio>

#include "app.h"
#include "keywindow.h"
#include "window.h"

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
