// Signal queues and subscriptions, with real signals raised in this process.
// SIGUSR1 and SIGUSR2 only, so the test runner itself is never disturbed.
#include "signals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

namespace {

TEST(Queue, OfferNeverWaitsAndDropsWhenFull) {
  signals::Queue queue(1);
  EXPECT_TRUE(queue.offer(SIGHUP));
  EXPECT_FALSE(queue.offer(SIGQUIT)) << "no room: dropped, not waited for";
  EXPECT_EQ(queue.accepted(), 1u);
  EXPECT_EQ(queue.take(), SIGHUP);
  EXPECT_TRUE(queue.offer(SIGQUIT));
  EXPECT_EQ(queue.take(), SIGQUIT);
  EXPECT_EQ(queue.accepted(), 2u);
}

TEST(Queue, TakeWaitsForAnOffer) {
  signals::Queue queue(1);
  std::atomic<int> taken{0};
  std::thread taker([&] { taken = queue.take(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(taken.load(), 0);
  queue.offer(SIGTERM);
  taker.join();
  EXPECT_EQ(taken.load(), SIGTERM);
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

TEST(Notify, EverySubscribedQueueGetsTheSignal) {
  signals::notify(queueA(), {SIGUSR1});
  signals::notify(queueB(), {SIGUSR1});
  raise(SIGUSR1);
  EXPECT_EQ(queueA().take(), SIGUSR1);
  EXPECT_EQ(queueB().take(), SIGUSR1);
  signals::reset();
}

TEST(Notify, TakesOverAnIgnoredSignalAndResetHandsItBack) {
  std::signal(SIGUSR2, SIG_IGN);
  signals::notify(queueA(), {SIGUSR2});
  EXPECT_NE(handlerOf(SIGUSR2), reinterpret_cast<void*>(SIG_IGN));
  raise(SIGUSR2);
  EXPECT_EQ(queueA().take(), SIGUSR2) << "an ignored signal is watched all the same";

  signals::reset();
  EXPECT_EQ(handlerOf(SIGUSR2), reinterpret_cast<void*>(SIG_IGN))
      << "reset restores the disposition from before the first subscription";
  raise(SIGUSR2);  // ignored again: must not end the process

  // Subscribing again after a reset works, and a second reset still finds
  // the original disposition.
  signals::notify(queueA(), {SIGUSR2});
  signals::notify(queueB(), {SIGUSR2});
  signals::reset();
  EXPECT_EQ(handlerOf(SIGUSR2), reinterpret_cast<void*>(SIG_IGN));
  std::signal(SIGUSR2, SIG_DFL);
}

TEST(Notify, ResetCancelsEverySubscription) {
  signals::notify(queueA(), {SIGUSR1});
  signals::reset();
  std::signal(SIGUSR1, SIG_IGN);
  raise(SIGUSR1);
  signals::notify(queueB(), {SIGUSR1});
  raise(SIGUSR1);
  EXPECT_EQ(queueB().take(), SIGUSR1);
  // queueA was cancelled before the signals: it holds nothing.
  EXPECT_TRUE(queueA().offer(SIGHUP));
  EXPECT_EQ(queueA().take(), SIGHUP);
  signals::reset();
  std::signal(SIGUSR1, SIG_DFL);
}

}  // namespace
