/* Preloaded into the real program: a library whose teardown says that it
 * ran, as exit() runs every loaded library's destructors (GLib's, libdbus's
 * and the accessibility bridge's among them). A test reads it on standard
 * error to tell an ending with that teardown from one without. */
#include <unistd.h>

__attribute__((destructor)) static void tornDown(void) {
  static const char line[] = "torn down\n";
  if (write(STDERR_FILENO, line, sizeof line - 1) < 0) return;  /* nowhere to say it */
}
