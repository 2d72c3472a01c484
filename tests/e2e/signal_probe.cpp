// The product's start-up without the window: the same static-initialisation
// call of the command-line library, then nothing but waiting. Lets the
// signal watch and the descriptor be tested, under ThreadSanitizer too,
// where a window adds nothing.
//
//     signal_probe describe   print the descriptor and exit 0
//     signal_probe            wait for signals until the watch ends it
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "cliutils.h"

const std::unique_ptr<cli::App> app = cli::NewApp("tarnvox", "1.0", "vell client");

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "describe") == 0) {
    std::printf("identifier=%s\nname=%s\nversion=%s\nusage=%s\n", cli::cliIdentifier.c_str(),
                app->name.c_str(), app->version.c_str(), app->usage.c_str());
    return 0;
  }
  for (;;) pause();
}
