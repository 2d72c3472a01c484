#include "cli/cliutils.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <expected>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "output/output.h"
#include "process/process.h"
#include "signals/signals.h"

namespace cli {

// Constant-initialised, so it is empty before any dynamic initialiser,
// whichever translation unit calls NewApp first.
constinit std::string cliIdentifier;

namespace {

constexpr auto watchDelay = std::chrono::nanoseconds(5'000'000'000);
constexpr int furtherLines = 3;
// How long an ending waits for lines already handed to standard output.
constexpr auto lineWait = std::chrono::milliseconds(500);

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

std::atomic<bool (*)()> stopLoop{nullptr};
std::atomic<void (*)()> withdrawSecret{nullptr};

// Who ends the process first: the watch (status 1) or the return of main
// (status 0). Never freed, since the watch may run until the process ends.
struct Ending {
  std::mutex mutex;
  bool exitBegun = false;  // main has returned (or exit() was called)

  // Ends the process with status 1 unless a normal exit has begun. The
  // secret leaves the clipboard last, so that a copy made while the lines
  // went out does not outlive the process either.
  void byWatch() {
    const std::lock_guard lock(mutex);
    if (exitBegun) return;
    [[maybe_unused]] const bool out = output::drain(lineWait);
    if (void (*const withdraw)() = withdrawSecret.load()) withdraw();
    _exit(1);
  }

  void byExit() {
    {
      const std::lock_guard lock(mutex);
      exitBegun = true;
    }
    [[maybe_unused]] const bool out = output::drain(lineWait);
  }
};

Ending& ending() {
  static Ending* const instance = new Ending;
  return *instance;
}

// One watch: its queue, for the life of the process.
struct Watch {
  signals::Queue signalChan{1};

  // Writes the signal's line; for INT and TERM asks the loop to end.
  // Returns whether a running loop is now ending.
  static bool settle(int signal) {
    output::writeLine(lineFor(signal));
    if (signal != SIGINT && signal != SIGTERM) return false;
    bool (*const stop)() = stopLoop.load();
    return stop && stop();
  }

  void run() {
    const int first = signalChan.take();
    const auto deadline = std::chrono::steady_clock::now() + watchDelay;
    bool loopEnding = settle(first);
    for (int further = 0; further < furtherLines; ++further) {
      const std::optional<int> next = signalChan.takeUntil(deadline);
      if (!next) break;
      loopEnding = settle(*next) || loopEnding;
    }
    if (!loopEnding) ending().byWatch();
    std::this_thread::sleep_until(deadline);
    ending().byWatch();  // returns only when a normal exit has begun
  }
};

// Nothing when the watch is in place; otherwise why it is not, or not all
// of it (a signal the system refused).
std::expected<void, std::string> notifySignals() {
  signals::reset();
  auto* watch = new Watch;  // lives as long as its task
  auto subscribed = signals::notify(watch->signalChan, {SIGINT, SIGTERM, SIGQUIT, SIGHUP});
  try {
    std::thread([watch] { watch->run(); }).detach();
  } catch (const std::system_error& error) {
    return std::unexpected(std::string("cannot start the signal watch: ") + error.what());
  }
  static const bool registered = std::atexit([] { ending().byExit(); }) == 0;
  if (!registered) return std::unexpected("cannot register the exit handler");
  return subscribed;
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
  const std::expected<void, std::string> watching = notifySignals();
  cliIdentifier = identifier;
  auto app = std::make_unique<App>();
  app->name = baseName(firstArgument());
  app->version = version;
  app->usage = usage;
  if (!watching) {
    const std::string line = app->name + ": signal watch: " + watching.error() + "\n";
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, line.data(), line.size());
  }
  return app;
}

std::unique_ptr<App> StartUp(std::string_view identifier, std::string_view version,
                             std::string_view usage) {
  const std::string name = baseName(firstArgument());
  for (const auto step : {process::openStandardDescriptors, process::seal}) {
    if (const std::expected<void, std::string> done = step(); !done) {
      const std::string line = name + ": " + done.error() + "\n";
      [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, line.data(), line.size());
    }
  }
  return NewApp(identifier, version, usage);
}

void endLoopWith(bool (*stop)()) { stopLoop = stop; }

void withdrawSecretWith(void (*withdraw)()) { withdrawSecret = withdraw; }

void endWithoutTeardown(int status) {
  ending().byExit();
  _exit(status);
}

}  // namespace cli
