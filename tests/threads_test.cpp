// The two thread shapes: a thread that takes no signals, and the wait on
// descriptors that a stop signal always ends; and the wait they are made of.
#include "process/threads.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <optional>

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

TEST(WaitUntil, SaysWhatEndedTheWait) {
  struct Case {
    const char* name;
    bool ready;                            // the watched pipe has a byte
    std::optional<milliseconds> fromNow;  // the deadline; none: the end of time
    process::Woken want;
  };
  const Case cases[] = {
      {"a ready descriptor", true, milliseconds(10'000), process::Woken::Ready},
      {"a deadline passed is a look", true, milliseconds(-1'000), process::Woken::Ready},
      {"nothing by a deadline passed", false, milliseconds(-1'000), process::Woken::TimedOut},
      {"nothing by a near deadline", false, milliseconds(20), process::Woken::TimedOut},
      // The signal dispatcher's wait, which has no end.
      {"a ready descriptor, no deadline", true, std::nullopt, process::Woken::Ready},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    if (c.ready) pipe.put();
    std::array<pollfd, 2> watched{{{-1, POLLIN, POLLIN}, {pipe.fds[0], POLLIN, POLLIN}}};
    const auto deadline = c.fromNow ? steady_clock::now() + *c.fromNow : steady_clock::time_point::max();
    EXPECT_EQ(process::waitUntil(watched, deadline), c.want);
    EXPECT_EQ(watched[0].revents, 0) << "a negative descriptor is ignored";
    EXPECT_EQ(watched[1].revents != 0, c.want == process::Woken::Ready);
  }
}

// What the interrupting timer of the test below has done.
constexpr int signalsSent = 90;
std::atomic<int> signalsTaken{0};
timer_t interrupter{};

void takeSignal(int) {
  if (signalsTaken.fetch_add(1) + 1 == signalsSent) {
    const itimerspec disarmed{};
    timer_settime(interrupter, 0, &disarmed, nullptr);
  }
}

// A signal whose handler runs in the waiting thread cuts poll short (no
// SA_RESTART); the wait goes on until its deadline and no longer. Signals
// come every 10 ms for most of the wait: a wait that began its whole time
// again at each would end a second after the last one.
TEST(WaitUntil, AnInterruptedWaitGoesOnWithWhatIsLeft) {
  struct sigaction taking {}, before {};
  taking.sa_handler = takeSignal;
  sigemptyset(&taking.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR2, &taking, &before), 0);
  sigset_t usr2, mask;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  ASSERT_EQ(pthread_sigmask(SIG_UNBLOCK, &usr2, &mask), 0);
  sigevent toThisThread{};
  toThisThread.sigev_notify = SIGEV_THREAD_ID;
  toThisThread.sigev_signo = SIGUSR2;
  toThisThread._sigev_un._tid = gettid();
  ASSERT_EQ(timer_create(CLOCK_MONOTONIC, &toThisThread, &interrupter), 0);
  signalsTaken = 0;
  const itimerspec every10ms{{0, 10'000'000}, {0, 10'000'000}};
  ASSERT_EQ(timer_settime(interrupter, 0, &every10ms, nullptr), 0);

  Pipe pipe;
  pollfd watched{pipe.fds[0], POLLIN, 0};
  const auto start = steady_clock::now();
  const process::Woken woken = process::waitUntil({&watched, 1}, start + milliseconds(1'000));
  const auto waited = steady_clock::now() - start;
  const int taken = signalsTaken;

  EXPECT_EQ(timer_delete(interrupter), 0);
  EXPECT_EQ(pthread_sigmask(SIG_SETMASK, &mask, nullptr), 0);
  EXPECT_EQ(sigaction(SIGUSR2, &before, nullptr), 0);
  EXPECT_EQ(woken, process::Woken::TimedOut);
  EXPECT_GE(waited, milliseconds(1'000));
  EXPECT_LT(waited, milliseconds(1'800)) << "the wait began again after a signal";
  EXPECT_GT(taken, 0) << "no signal met the wait";
}

// A wait the system refuses says why in errno, as poll does.
TEST(WaitUntil, AFailedWaitKeepsTheReason) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  // poll refuses more descriptors than the limit allows.
  const rlimit few{4, before.rlim_max};
  std::array<pollfd, 8> watched{};
  for (pollfd& fd : watched) fd = {-1, POLLIN, POLLIN};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
  // Where the limit is not the kernel's (valgrind keeps its own), poll
  // takes them all.
  const bool refused = poll(watched.data(), watched.size(), 0) < 0 && errno == EINVAL;
  errno = 0;
  const process::Woken woken = process::waitUntil(watched, steady_clock::now() + milliseconds(10'000));
  const int error = errno;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
  if (!refused) GTEST_SKIP() << "poll is not refused more descriptors than the limit here";
  EXPECT_EQ(woken, process::Woken::Failed);
  EXPECT_EQ(error, EINVAL);
  for (const pollfd& fd : watched) EXPECT_EQ(fd.revents, 0);
}

}  // namespace
