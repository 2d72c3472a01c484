#include "cliutils.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "signals.h"

namespace cli {

// Constant-initialised, so it is empty before any dynamic initialiser,
// whichever translation unit calls NewApp first.
constinit std::string cliIdentifier;

namespace {

constexpr auto watchDelay = std::chrono::nanoseconds(5'000'000'000);
constexpr int furtherLines = 3;
// How long a normal exit waits for a line that is owed but not yet written.
constexpr auto owedLineWait = std::chrono::seconds(1);

std::string_view lineFor(int signal) {
  switch (signal) {
    case SIGINT:
      return "interrupt\n";
    case SIGTERM:
      return "terminated\n";
    case SIGQUIT:
      return "quit\n";
    case SIGHUP:
      return "hangup\n";
    default:
      return {};
  }
}

// One watch: its queue and how many lines it has written. Never freed, since
// its tasks run until the process ends.
struct Watch {
  signals::Queue signalChan{1};
  std::atomic<std::uint64_t> linesWritten{0};

  void writeLine(int signal) {
    const std::string_view line = lineFor(signal);
    [[maybe_unused]] const ssize_t written = write(STDOUT_FILENO, line.data(), line.size());
    linesWritten.fetch_add(1);
  }
};

std::atomic<Watch*> currentWatch{nullptr};

void followUpTask(Watch* watch) {
  for (int i = 0; i < furtherLines; ++i) watch->writeLine(watch->signalChan.take());
  // An INT or TERM that the event loop took while running decided the
  // outcome first (status 0, once main returns); the burst that followed it
  // must not turn that into status 1. The 5 s time-out still stands guard.
  if (signals::normalExitExpected()) return;
  _exit(1);
}

void watchTask(Watch* watch) {
  watch->writeLine(watch->signalChan.take());
  std::thread(followUpTask, watch).detach();
  std::this_thread::sleep_for(watchDelay);
  _exit(1);
}

// At a normal exit: every signal the queue accepted is a line the watch will
// write at once; wait for it rather than exit before it is out.
void waitForOwedLines() {
  signals::expectNormalExit();
  const Watch* watch = currentWatch.load();
  if (!watch) return;
  const auto deadline = std::chrono::steady_clock::now() + owedLineWait;
  while (watch->linesWritten.load() < watch->signalChan.accepted() &&
         watch->linesWritten.load() < 1 + furtherLines &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void notifySignals() {
  signals::reset();
  auto* watch = new Watch;
  signals::notify(watch->signalChan, {SIGINT, SIGTERM, SIGQUIT, SIGHUP});
  if (!currentWatch.exchange(watch)) std::atexit(waitForOwedLines);
  std::thread(watchTask, watch).detach();
}

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  if (slash != std::string_view::npos && path.size() > 1) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string_view firstArgument() {
#ifdef __APPLE__
  const char* name = getprogname();
#else
  const char* name = program_invocation_name;
#endif
  return name ? std::string_view(name) : std::string_view();
}

}  // namespace

std::unique_ptr<App> NewApp(std::string_view identifier, std::string_view version,
                            std::string_view usage) {
  notifySignals();
  cliIdentifier = identifier;
  auto app = std::make_unique<App>();
  app->name = baseName(firstArgument());
  app->version = version;
  app->usage = usage;
  return app;
}

}  // namespace cli
