// The clipboards' front half alone (desktop/clipboard_mailbox.h): copies
// handed from the main thread to a stand-in server, which does on the
// mailbox's own thread what each step asks, as a platform's owner would.
// What a copy leaves behind is looked for in the secret pool's pages
// themselves. Built under ThreadSanitizer too.
#include "desktop/clipboard_mailbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "secret/secret.h"

namespace {

using desktop::ClipboardMailbox;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Whether `text` lies anywhere in the secret pool's pages (those
// /proc/self/maps lists that the pool says are its own): where a copy
// that is not wiped would stay.
bool poolHolds(std::string_view text) {
  std::ifstream maps("/proc/self/maps");
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  std::string line;
  while (std::getline(maps, line)) {
    std::uintptr_t start = 0, end = 0;
    std::array<char, 5> permissions{};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, permissions.data()) != 3 ||
        permissions[0] != 'r' ||
        !secret::Pool::process().protectionOf(reinterpret_cast<const void*>(start))) {
      continue;
    }
    std::uintptr_t ours = start;
    while (ours < end && secret::Pool::process().protectionOf(reinterpret_cast<const void*>(ours))) {
      ours += page;
    }
    const std::string_view pages(reinterpret_cast<const char*>(start), ours - start);
    if (pages.find(text) != std::string_view::npos) return true;
  }
  return false;
}

// A server that does nothing but what the test asks, each step on the
// serving thread, and answers withdrawSecret() only when told to.
class StandInServer final : public ClipboardMailbox::Server {
 public:
  using Step = std::function<void(ClipboardMailbox&)>;

  StandInServer() { EXPECT_EQ(pipe2(steps_.data(), O_CLOEXEC | O_NONBLOCK), 0); }
  ~StandInServer() override {
    for (const int fd : steps_) close(fd);
  }

  // Runs `step` on the serving thread and returns once it has run.
  void run(Step step) {
    std::unique_lock lock(mutex_);
    queued_.push_back(std::move(step));
    const std::size_t ticket = ++asked_;
    lock.unlock();
    const char byte = 0;
    EXPECT_EQ(write(steps_[1], &byte, 1), 1);
    lock.lock();
    ran_.wait(lock, [&] { return finished_ >= ticket; });
  }

  // Set before the mailbox is destroyed: what the server does at its end.
  Step atEnd;
  // Whether the server answers withdrawSecret(), and with what it was asked.
  std::atomic<bool> answersWithdrawal{true};
  std::vector<ClipboardMailbox::InputSerial> withdrawals;  // the serving thread's

  void serve(ClipboardMailbox& mailbox) override {
    std::vector<pollfd> fds{{steps_[0], POLLIN, 0}};
    while (mailbox.wait(fds, milliseconds(60'000)) != process::Woken::Stopped) {
      std::array<char, 16> bytes{};
      while (read(steps_[0], bytes.data(), bytes.size()) > 0) {
      }
      std::unique_lock lock(mutex_);
      while (!queued_.empty()) {
        const Step step = std::move(queued_.front());
        queued_.pop_front();
        lock.unlock();
        step(mailbox);
        lock.lock();
        ++finished_;
        ran_.notify_all();
      }
      lock.unlock();
      if (answersWithdrawal) {
        mailbox.serveWithdrawal([this](ClipboardMailbox::InputSerial serial) {
          withdrawals.push_back(serial);
        });
      }
    }
    if (atEnd) atEnd(mailbox);
  }

 private:
  std::array<int, 2> steps_{-1, -1};
  std::mutex mutex_;
  std::condition_variable ran_;
  std::deque<Step> queued_;
  std::size_t asked_ = 0;
  std::size_t finished_ = 0;
};

// What the copies told, in order, from whichever thread.
struct Heard {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<std::thread::id> threads;
  void add(std::string line) {
    const std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
    threads.push_back(std::this_thread::get_id());
  }
  std::vector<std::string> all() {
    const std::lock_guard lock(mutex);
    return lines;
  }
};

// A text long enough to live in the pool rather than in a string's own
// small buffer, one of its own for each copy of each case.
std::string textOf(const std::string& name, int row) {
  return "copy " + name + " of row " + std::to_string(row) + ", long enough for the pool: " +
         std::string(40, static_cast<char>('a' + row % 26));
}

TEST(ClipboardMailbox, CopiesReachTheServerOneAtATimeAndWhatIsNotTakenIsWipedUntold) {
  // Each step: a copy made (its name, a secret or not), or the server's
  // doing on its thread with the copy it took last.
  enum class Do { CopySecret, CopyPlain, Take, Copied, Failed, ReadBy, End };
  struct Step {
    Do what;
    std::string name;  // the copy's
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> taken;  // the copies the server got, in order
    std::vector<std::string> heard;  // what the copies told, in order
    std::vector<std::string> wiped;  // copies gone from the pool at the end, callbacks dropped
  };
  const Case cases[] = {
      {"a copy replaced before it was taken never reports and is wiped",
       {{Do::CopySecret, "A"}, {Do::CopySecret, "B"}, {Do::Take, ""}, {Do::Copied, ""}},
       {"B"},
       {"B Copied"},
       {"A"}},
      {"one taken reports before the next is taken",
       {{Do::CopySecret, "A"},
        {Do::Take, ""},
        {Do::CopySecret, "B"},
        {Do::Take, ""},
        {Do::Copied, ""},
        {Do::Take, ""},
        {Do::Failed, ""}},
       {"A", "B"},
       {"A Copied", "B Failed"},
       {}},
      {"at the end a copy not taken is wiped and never reports",
       {{Do::CopySecret, "A"}, {Do::Take, ""}, {Do::Copied, ""}, {Do::CopySecret, "B"},
        {Do::End, ""}},
       {"A"},
       {"A Copied"},
       {"B"}},
      {"a copy under way at the end reports from within the destructor",
       {{Do::CopySecret, "A"}, {Do::Take, ""}, {Do::End, ""}},
       {"A"},
       {"A Failed"},
       {"A"}},
      {"a secret's read is told after Copied, once per copy",
       {{Do::CopySecret, "A"},
        {Do::Take, ""},
        {Do::ReadBy, ""},
        {Do::ReadBy, ""},
        {Do::Copied, ""},
        {Do::ReadBy, ""},
        {Do::CopySecret, "B"},
        {Do::Take, ""},
        {Do::Copied, ""},
        {Do::ReadBy, ""},
        {Do::ReadBy, ""}},
       {"A", "B"},
       {"A Copied", "A kept", "B Copied", "B kept"},
       {}},
      {"a failed copy's read is never told, nor a plain text's",
       {{Do::CopySecret, "A"},
        {Do::Take, ""},
        {Do::ReadBy, ""},
        {Do::Failed, ""},
        {Do::ReadBy, ""},
        {Do::CopyPlain, "B"},
        {Do::Take, ""},
        {Do::Copied, ""},
        {Do::ReadBy, ""},
        {Do::Failed, ""}},
       {"A", "B"},
       {"A Failed", "B Copied"},
       {}},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++row;
    Heard heard;
    std::map<std::string, std::string> texts;
    std::map<std::string, std::weak_ptr<int>> callbacks;  // alive while the mailbox keeps them
    std::vector<std::string> taken;
    std::optional<ClipboardMailbox::Copy> held;  // the serving thread's
    std::thread::id servingThread;
    std::uint32_t serial = 0;

    auto server = std::make_unique<StandInServer>();
    StandInServer& serving = *server;
    auto opened = ClipboardMailbox::open(std::move(server), milliseconds(1000), [&serial] {
      return ClipboardMailbox::InputSerial(++serial);
    });
    ASSERT_TRUE(opened) << opened.error();
    std::unique_ptr<ClipboardMailbox> mailbox = std::move(*opened);
    serving.atEnd = [&](ClipboardMailbox& m) {
      EXPECT_FALSE(m.takeCopy()) << "a copy not taken by the end is never handed out";
      if (held) held->reports.done(ui::CopyResult::Failed);
      held.reset();
    };

    for (const Step& step : c.steps) {
      switch (step.what) {
        case Do::CopySecret:
        case Do::CopyPlain: {
          const std::string& name = step.name;
          texts[name] = textOf(name, row);
          auto token = std::make_shared<int>(0);
          callbacks[name] = token;
          mailbox->setContent(
              texts[name],
              step.what == Do::CopySecret ? ui::Sensitivity::Secret : ui::Sensitivity::Plain,
              [&heard, name, token](ui::CopyResult result) {
                heard.add(name + (result == ui::CopyResult::Copied ? " Copied" : " Failed"));
              },
              [&heard, name, token] { heard.add(name + " kept"); });
          EXPECT_TRUE(poolHolds(texts[name])) << "the copy waits in the pool";
          break;
        }
        case Do::Take:
          serving.run([&](ClipboardMailbox& m) {
            servingThread = std::this_thread::get_id();
            if (auto copy = m.takeCopy()) {
              const std::string got(copy->text.data(), copy->text.size());
              for (const auto& [name, text] : texts) {
                if (text == got) taken.push_back(name);
              }
              EXPECT_EQ(copy->serial, ClipboardMailbox::InputSerial(serial))
                  << "the serial of the latest input when the copy was made";
              held = std::move(copy);
            }
          });
          break;
        case Do::Copied:
        case Do::Failed:
          serving.run([&](ClipboardMailbox&) {
            ASSERT_TRUE(held);
            held->reports.done(step.what == Do::Copied ? ui::CopyResult::Copied
                                                       : ui::CopyResult::Failed);
          });
          break;
        case Do::ReadBy:
          serving.run([&](ClipboardMailbox&) {
            ASSERT_TRUE(held);
            held->reports.readBy();
          });
          break;
        case Do::End:
          mailbox.reset();
          break;
      }
    }
    mailbox.reset();

    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(heard.all(), c.heard);
    for (const std::thread::id told : heard.threads) {
      EXPECT_EQ(told, servingThread) << "told on the serving thread";
    }
    EXPECT_NE(servingThread, std::this_thread::get_id());
    for (const std::string& name : c.wiped) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(callbacks[name].expired()) << "its callbacks dropped";
      EXPECT_FALSE(poolHolds(texts[name])) << "its text wiped";
    }
  }
}

TEST(ClipboardMailbox, TheReplacedCopyGoesAtOnce) {
  // Not only by the end: a copy replaced before it was taken is wiped, and
  // its callbacks dropped, by the setContent() that replaced it.
  auto server = std::make_unique<StandInServer>();
  auto opened = ClipboardMailbox::open(std::move(server), milliseconds(1000));
  ASSERT_TRUE(opened) << opened.error();
  const std::string first = textOf("first", 0);
  auto token = std::make_shared<int>(0);
  const std::weak_ptr<int> callbacks = token;
  bool told = false;
  (*opened)->setContent(first, ui::Sensitivity::Secret,
                        [&told, token](ui::CopyResult) { told = true; },
                        [&told, token] { told = true; });
  token.reset();
  ASSERT_TRUE(poolHolds(first));
  (*opened)->setContent(textOf("second", 0), ui::Sensitivity::Secret, nullptr, nullptr);
  EXPECT_FALSE(poolHolds(first));
  EXPECT_TRUE(callbacks.expired());
  opened->reset();
  EXPECT_FALSE(told);
}

TEST(ClipboardMailbox, WithdrawSecretWaitsForTheServerAndNeverLongerThanItsBound) {
  struct Case {
    const char* name;
    bool serverAnswers;
  };
  const Case cases[] = {
      {"the server withdraws: back at once, with the latest serial", true},
      {"the server never answers: back after the bound", false},
  };
  const milliseconds bound{400};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<std::uint32_t> serial{40};
    auto server = std::make_unique<StandInServer>();
    StandInServer& serving = *server;
    serving.answersWithdrawal = c.serverAnswers;
    const milliseconds given = c.serverAnswers ? milliseconds(60'000) : bound;
    auto opened = ClipboardMailbox::open(std::move(server), given, [&serial] {
      return ClipboardMailbox::InputSerial(++serial);
    });
    ASSERT_TRUE(opened) << opened.error();

    const auto start = steady_clock::now();
    (*opened)->withdrawSecret();
    const auto took = steady_clock::now() - start;
    if (c.serverAnswers) {
      EXPECT_LT(took, given) << "back once the server has withdrawn";
      std::vector<ClipboardMailbox::InputSerial> asked;
      serving.run([&](ClipboardMailbox&) { asked = serving.withdrawals; });
      EXPECT_EQ(asked, std::vector<ClipboardMailbox::InputSerial>{41});
    } else {
      EXPECT_GE(took, bound);
      EXPECT_LT(took, bound + milliseconds(10'000)) << "a generous margin for a loaded machine";
    }
    opened->reset();
  }
}

}  // namespace
