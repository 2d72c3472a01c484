// The product's start-up without the window: the same static-initialisation
// step (cli::StartUp), then nothing but waiting. Lets the signal watch and
// the descriptor be tested, under ThreadSanitizer too, where a window adds
// nothing.
//
//     signal_probe describe   print the descriptor and exit 0
//     signal_probe            no event loop: wait until the watch ends it
//     signal_probe loop       a stand-in event loop that the watch can end:
//                             once asked to stop, it holds back until a
//                             byte (or end of file) arrives on standard
//                             input, then main returns 0. The test decides
//                             when the loop ends, so it can show that what
//                             the watch takes meanwhile changes nothing.
//                             The loop runs once the process is named
//                             "probe-looping" (/proc/PID/comm), a sign that
//                             needs no descriptor. A stand-in withdrawal of
//                             the clipboard's secret, which the watch runs
//                             before an ending of its own, says
//                             "withdrawn" on standard error.
#include <sys/prctl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include "cli/cliutils.h"
#include "quillet_version.h"

const std::unique_ptr<cli::App> app =
    cli::StartUp("tarnvox", quillet::projectVersion, "vell client");

namespace {

// Never destroyed: the watch may ask for a stop while the process exits.
struct StopRequest {
  std::mutex mutex;
  std::condition_variable asked;
  bool made = false;
};
StopRequest& stopRequest = *new StopRequest;

bool requestStop() {
  {
    const std::lock_guard lock(stopRequest.mutex);
    stopRequest.made = true;
  }
  stopRequest.asked.notify_one();
  return true;
}

void withdrawSecret() {
  static constexpr std::string_view said = "withdrawn\n";
  [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, said.data(), said.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "describe") == 0) {
    std::printf("identifier=%s\nname=%s\nversion=%s\nusage=%s\n", cli::cliIdentifier.c_str(),
                app->name.c_str(), app->version.c_str(), app->usage.c_str());
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "loop") == 0) {
    cli::endLoopWith(requestStop);
    cli::withdrawSecretWith(withdrawSecret);
    if (prctl(PR_SET_NAME, "probe-looping") != 0) return 2;
    {
      std::unique_lock lock(stopRequest.mutex);
      stopRequest.asked.wait(lock, [] { return stopRequest.made; });
    }
    char byte = 0;
    [[maybe_unused]] const ssize_t got = read(STDIN_FILENO, &byte, 1);
    return 0;
  }
  for (;;) pause();
}
