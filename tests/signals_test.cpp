// Signal queues and subscriptions, with real signals sent to this process.
// SIGUSR1 and SIGUSR2 only, so the test runner itself is never disturbed.
#include "signals/signals.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <csignal>
#include <initializer_list>
#include <optional>
#include <thread>

#include "process/threads.h"

namespace {

using std::chrono::steady_clock;

TEST(Queue, OfferNeverWaitsAndDropsWhenFull) {
  signals::Queue queue(1);
  EXPECT_TRUE(queue.offer(SIGHUP));
  EXPECT_FALSE(queue.offer(SIGQUIT)) << "no room: dropped, not waited for";
  EXPECT_EQ(queue.take(), SIGHUP);
  EXPECT_TRUE(queue.offer(SIGQUIT));
  EXPECT_EQ(queue.take(), SIGQUIT);
}

TEST(Queue, TakeUntilWaitsForAnOfferOrTheDeadline) {
  signals::Queue queue(1);
  const auto start = steady_clock::now();
  EXPECT_EQ(queue.takeUntil(start + std::chrono::milliseconds(20)), std::nullopt);
  EXPECT_GE(steady_clock::now() - start, std::chrono::milliseconds(20));

  std::thread offerer([&] { queue.offer(SIGTERM); });
  EXPECT_EQ(queue.takeUntil(steady_clock::now() + std::chrono::hours(1)), SIGTERM);
  offerer.join();
}

// Static: a subscribed queue must outlive every signal that can reach it.
signals::Queue& queueA() {
  static auto* q = new signals::Queue(1);
  return *q;
}
signals::Queue& queueB() {
  static auto* q = new signals::Queue(1);
  return *q;
}

void* handlerOf(int signal) {
  struct sigaction current {};
  sigaction(signal, nullptr, &current);
  return reinterpret_cast<void*>(current.sa_handler);
}

// To the process, as a terminal or `kill` sends it, not to this thread
// (raise): a watched signal is blocked in every thread and taken from the
// process.
void send(int signal) { ASSERT_EQ(kill(getpid(), signal), 0); }

// Subscribes `queue`; a refusal fails the test with its reason.
testing::AssertionResult subscribe(signals::Queue& queue, std::initializer_list<int> watched) {
  const auto subscribed = signals::notify(queue, watched);
  if (subscribed) return testing::AssertionSuccess();
  return testing::AssertionFailure() << subscribed.error();
}

class Notify : public testing::Test {
 protected:
  void TearDown() override {
    signals::reset();
    std::signal(SIGUSR1, SIG_DFL);
    std::signal(SIGUSR2, SIG_DFL);
  }
};

TEST_F(Notify, EverySubscribedQueueGetsTheSignal) {
  ASSERT_TRUE(subscribe(queueA(), {SIGUSR1}));
  ASSERT_TRUE(subscribe(queueB(), {SIGUSR1}));
  send(SIGUSR1);
  EXPECT_EQ(queueA().take(), SIGUSR1);
  EXPECT_EQ(queueB().take(), SIGUSR1);
}

TEST_F(Notify, TakesOverAnIgnoredSignalAndResetHandsItBack) {
  std::signal(SIGUSR2, SIG_IGN);
  ASSERT_TRUE(subscribe(queueA(), {SIGUSR2}));
  send(SIGUSR2);
  EXPECT_EQ(queueA().take(), SIGUSR2) << "an ignored signal is watched all the same";

  signals::reset();
  EXPECT_EQ(handlerOf(SIGUSR2), reinterpret_cast<void*>(SIG_IGN))
      << "reset restores the disposition from before the first subscription";
  send(SIGUSR2);  // ignored again: must not end the process

  // Subscribing again after a reset works, and a second reset still finds
  // the original disposition.
  ASSERT_TRUE(subscribe(queueA(), {SIGUSR2}));
  ASSERT_TRUE(subscribe(queueB(), {SIGUSR2}));
  signals::reset();
  EXPECT_EQ(handlerOf(SIGUSR2), reinterpret_cast<void*>(SIG_IGN));
}

TEST_F(Notify, ResetCancelsEverySubscription) {
  ASSERT_TRUE(subscribe(queueA(), {SIGUSR1}));
  signals::reset();
  std::signal(SIGUSR1, SIG_IGN);
  send(SIGUSR1);
  ASSERT_TRUE(subscribe(queueB(), {SIGUSR1}));
  send(SIGUSR1);
  EXPECT_EQ(queueB().take(), SIGUSR1);
  // queueA was cancelled before the signals: it holds nothing.
  EXPECT_EQ(queueA().takeUntil(steady_clock::now()), std::nullopt);
}

// A parent may start the process with signals blocked; a watched signal
// arrives all the same.
TEST_F(Notify, TakesWhatTheParentBlocked) {
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, nullptr), 0);
  ASSERT_TRUE(subscribe(queueA(), {SIGUSR1}));
  send(SIGUSR1);
  EXPECT_EQ(queueA().take(), SIGUSR1);
}

// The dispatcher alone takes a watched signal: no handler runs in the thread
// that subscribed, so none of its waits is cut short, and whether a signal
// arrives never depends on when a handler gets to run.
TEST_F(Notify, ASignalInterruptsNoThreadOfTheProcess) {
  ASSERT_TRUE(subscribe(queueA(), {SIGUSR1}));
  std::atomic<bool> done{false};
  // Signals all the while this thread waits, so that one would meet it in
  // the middle of a wait if it could.
  auto sender = process::startWithSignalsBlocked("a sender", [&done] {
    while (!done) {
      kill(getpid(), SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  ASSERT_TRUE(sender) << sender.error();
  int interrupted = 0;
  for (int wait = 0; wait < 10; ++wait) {
    if (poll(nullptr, 0, 20) < 0 && errno == EINTR) ++interrupted;
  }
  done = true;
  sender->join();
  EXPECT_EQ(queueA().takeUntil(steady_clock::now() + std::chrono::seconds(10)), SIGUSR1);
  EXPECT_EQ(interrupted, 0) << "a handler ran in this thread";
  // The last signal sent may still wait for the dispatcher on a busy
  // machine; the teardown hands SIGUSR1 back to its default, which would end
  // the test program with it. Once the dispatcher has taken it, it is gone.
  const auto deadline = steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    sigset_t pending;
    ASSERT_EQ(sigpending(&pending), 0);
    if (sigismember(&pending, SIGUSR1) != 1) break;
    ASSERT_LT(steady_clock::now(), deadline) << "the dispatcher never took the last signal";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST_F(Notify, ARefusedSignalIsReportedAndTheOthersStand) {
  struct Case {
    const char* name;
    int refused;
  };
  for (const Case c : {Case{"the system refuses it", SIGKILL}, Case{"no such signal", 0},
                       Case{"beyond the last signal", NSIG}}) {
    SCOPED_TRACE(c.name);
    const auto subscribed = signals::notify(queueA(), {c.refused, SIGUSR2});
    ASSERT_FALSE(subscribed);
    EXPECT_NE(subscribed.error().find(std::to_string(c.refused)), std::string::npos)
        << subscribed.error();
    send(SIGUSR2);
    EXPECT_EQ(queueA().take(), SIGUSR2);
    signals::reset();
  }
}

}  // namespace
