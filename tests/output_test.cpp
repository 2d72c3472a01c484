// Standard output as a task: whatever is behind descriptor 1, a caller never
// waits and the process never gets SIGPIPE. Descriptor 1 is pointed at a
// pipe or a device for each case and put back afterwards.
#include "output/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>

namespace {

using namespace std::chrono_literals;

// Points descriptor 1 at `fd` for the life of the object.
class StdoutTo {
 public:
  explicit StdoutTo(int fd) {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    EXPECT_GE(saved_, 0);
    EXPECT_EQ(dup2(fd, STDOUT_FILENO), STDOUT_FILENO);
  }
  StdoutTo(const StdoutTo&) = delete;
  StdoutTo& operator=(const StdoutTo&) = delete;
  ~StdoutTo() {
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }

 private:
  int saved_ = -1;
};

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    read = fds[0];
    write = fds[1];
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    if (read >= 0) close(read);
    if (write >= 0) close(write);
  }
  std::string readAvailable() const {
    std::string got;
    const int flags = fcntl(read, F_GETFL);
    fcntl(read, F_SETFL, flags | O_NONBLOCK);
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(read, buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<std::size_t>(n));
    fcntl(read, F_SETFL, flags);
    return got;
  }
};

TEST(Output, LinesGoOutWholeAndInOrder) {
  Pipe pipe;
  {
    StdoutTo redirect(pipe.write);
    EXPECT_TRUE(output::writeLine("hangup\n"));
    EXPECT_TRUE(output::writeLine("quit\n"));
    ASSERT_TRUE(output::drain(10s));
  }
  EXPECT_EQ(pipe.readAvailable(), "hangup\nquit\n");
}

// A reader that has gone, a full device: the line is dropped, nothing else
// happens, and the next line to a working device goes out.
TEST(Output, ARefusingDeviceDropsTheLineAndNothingElse) {
  struct Case {
    const char* name;
    int (*open)(Pipe&);
  };
  const Case cases[] = {
      {"broken pipe",
       [](Pipe& p) {
         close(p.read);
         p.read = -1;
         return p.write;
       }},
      {"full device", [](Pipe&) { return ::open("/dev/full", O_WRONLY | O_CLOEXEC); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    const int target = c.open(pipe);
    ASSERT_GE(target, 0);
    {
      StdoutTo redirect(target);
      output::writeLine("hangup\n");
      EXPECT_TRUE(output::drain(10s));
    }
    if (target != pipe.write) close(target);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE)) << "no SIGPIPE is left for the process";

    Pipe working;
    {
      StdoutTo redirect(working.write);
      output::writeLine("quit\n");
      ASSERT_TRUE(output::drain(10s));
    }
    EXPECT_EQ(working.readAvailable(), "quit\n");
  }
}

// A pipe that nobody reads: callers go on at once; lines beyond the queue's
// room are dropped; once the reader comes back, what was queued goes out
// whole and in order.
TEST(Output, ABlockedDeviceHoldsNobodyUp) {
  Pipe pipe;
  ASSERT_GT(fcntl(pipe.write, F_SETPIPE_SZ, 4096), 0);
  const std::string filler(4096, 'x');
  ASSERT_EQ(write(pipe.write, filler.data(), filler.size()), 4096) << "the pipe is now full";
  int accepted = 0;
  {
    StdoutTo redirect(pipe.write);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) accepted += output::writeLine("interrupt\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "a caller waited for the device";
    EXPECT_FALSE(output::drain(50ms)) << "the writer is stuck, the lines are queued";
    EXPECT_GE(accepted, 1);
    EXPECT_LT(accepted, 1000) << "the queue is bounded";

    std::string got;
    while (got.size() < filler.size() + 10u * static_cast<std::size_t>(accepted)) {
      char buffer[4096];
      const ssize_t n = read(pipe.read, buffer, sizeof buffer);
      ASSERT_GT(n, 0);
      got.append(buffer, static_cast<std::size_t>(n));
    }
    ASSERT_TRUE(output::drain(10s));
    std::string lines;
    for (int i = 0; i < accepted; ++i) lines += "interrupt\n";
    EXPECT_EQ(got, filler + lines);
  }
}

}  // namespace
