// The two thread shapes: a thread that takes no signals, and the wait on
// descriptors that a stop signal always ends.
#include "process/threads.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST(StartWithSignalsBlocked, TheThreadBlocksEverySignalAndTheCallerKeepsItsMask) {
  sigset_t none, before;
  sigemptyset(&none);
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &none, &before), 0);

  sigset_t inside;
  sigemptyset(&inside);
  auto started = process::startWithSignalsBlocked(
      "a probe", [&inside] { pthread_sigmask(SIG_SETMASK, nullptr, &inside); });
  ASSERT_TRUE(started) << started.error();
  started->join();
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGCHLD}) {
    SCOPED_TRACE(signal);
    EXPECT_EQ(sigismember(&inside, signal), 1) << "the new thread must not take it";
  }

  sigset_t after;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &before, &after), 0);
  EXPECT_EQ(sigismember(&after, SIGINT), 0) << "the caller's own mask must be back";
  EXPECT_EQ(sigismember(&after, SIGTERM), 0);
}

// A process with no descriptor left to give gets no stop signal, and is
// told why.
TEST(StopSignal, NoDescriptorLeftIsReported) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  const rlimit none{0, before.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  const auto stop = process::StopSignal::make();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error(), "cannot make a stop signal: Too many open files");
}

// A pipe whose ends close with the test.
struct Pipe {
  std::array<int, 2> fds{-1, -1};
  Pipe() { EXPECT_EQ(pipe(fds.data()), 0); }
  ~Pipe() {
    for (const int fd : fds) close(fd);
  }
  void put() const { ASSERT_EQ(write(fds[1], "x", 1), 1); }
};

TEST(WaitOrStop, SaysWhatEndedTheWait) {
  struct Case {
    const char* name;
    bool ready;    // the watched pipe has a byte
    bool stopped;  // the stop signal is raised
    process::Woken want;
  };
  const Case cases[] = {
      {"nothing happens", false, false, process::Woken::TimedOut},
      {"a descriptor is ready", true, false, process::Woken::Ready},
      {"stopped", false, true, process::Woken::Stopped},
      // The owner must be able to end a thread whose peer never goes quiet.
      {"stopped while a descriptor is ready", true, true, process::Woken::Stopped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stop = process::StopSignal::make();
    ASSERT_TRUE(stop) << stop.error();
    Pipe pipe;
    if (c.ready) pipe.put();
    if (c.stopped) stop->raise();
    EXPECT_EQ(stop->raised(), c.stopped);
    std::array<pollfd, 2> watched{{{-1, POLLIN, POLLIN}, {pipe.fds[0], POLLIN, POLLIN}}};
    EXPECT_EQ(process::waitOrStop(watched, *stop, milliseconds(c.ready || c.stopped ? 10'000 : 20)),
              c.want);
    EXPECT_EQ(watched[0].revents, 0) << "a negative descriptor is ignored";
    EXPECT_EQ(watched[1].revents != 0, c.want == process::Woken::Ready);
  }
}

TEST(WaitOrStop, WaitsTheWholeBoundWhenNothingHappens) {
  auto stop = process::StopSignal::make();
  ASSERT_TRUE(stop) << stop.error();
  Pipe pipe;
  pollfd watched{pipe.fds[0], POLLIN, 0};
  const auto start = steady_clock::now();
  EXPECT_EQ(process::waitOrStop({&watched, 1}, *stop, milliseconds(30)), process::Woken::TimedOut);
  EXPECT_GE(steady_clock::now() - start, milliseconds(30));
  EXPECT_EQ(process::waitOrStop({&watched, 1}, *stop, milliseconds(-5)), process::Woken::TimedOut)
      << "a negative bound is no wait at all";
}

TEST(WaitOrStop, ARaiseFromAnotherThreadEndsAWaitWithoutBound) {
  auto stop = process::StopSignal::make();
  ASSERT_TRUE(stop) << stop.error();
  Pipe pipe;
  pollfd watched{pipe.fds[0], POLLIN, 0};
  auto raiser = process::startWithSignalsBlocked("a raiser", [&stop] { stop->raise(); });
  ASSERT_TRUE(raiser) << raiser.error();
  EXPECT_EQ(process::waitOrStop({&watched, 1}, *stop, std::chrono::hours(1)),
            process::Woken::Stopped);
  raiser->join();
  EXPECT_TRUE(stop->raised()) << "a raised signal stays raised";
}

}  // namespace
