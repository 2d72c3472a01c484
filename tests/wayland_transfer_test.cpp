// The Wayland clipboard's decisions without a compositor: what each type
// is answered with, whether an announced offer is ours, how a copy ended,
// and the writer of sends against real pipes whose readers read, have
// gone, never read or read late, and against descriptors that are no pipe.
#include "desktop/wayland/wayland_transfer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace desktop::wayland {
namespace {

using ui::Sensitivity;

TEST(WaylandTransfer, EachTypeIsAnsweredWithItsPayload) {
  struct Case {
    const char* mime;
    Sensitivity sensitivity;
    Payload want;
  };
  const Case cases[] = {
      {"text/plain;charset=utf-8", Sensitivity::Plain, Payload::Text},
      {"text/plain", Sensitivity::Secret, Payload::Text},
      {"UTF8_STRING", Sensitivity::Secret, Payload::Text},
      {"TEXT", Sensitivity::Plain, Payload::Text},
      {"STRING", Sensitivity::Plain, Payload::Text},
      // The mark belongs to a secret alone; a plain text does not offer it.
      {"x-kde-passwordManagerHint", Sensitivity::Secret, Payload::Hint},
      {"x-kde-passwordManagerHint", Sensitivity::Plain, Payload::Nothing},
      // Types are compared exactly, as the compositor passes them on.
      {"text/plain;charset=UTF-8", Sensitivity::Plain, Payload::Nothing},
      {"text/html", Sensitivity::Plain, Payload::Nothing},
      {"", Sensitivity::Secret, Payload::Nothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mime);
    EXPECT_EQ(payloadFor(c.mime, c.sensitivity), c.want);
  }
  // Every type offered is answered, and the mark only with a secret.
  for (const Sensitivity s : {Sensitivity::Plain, Sensitivity::Secret}) {
    for (const std::string_view mime : offeredTypes(s)) {
      SCOPED_TRACE(std::string(mime));
      EXPECT_NE(payloadFor(mime, s), Payload::Nothing);
    }
  }
  EXPECT_EQ(offeredTypes(Sensitivity::Secret).size(), offeredTypes(Sensitivity::Plain).size() + 1);
}

TEST(WaylandTransfer, AnOfferIsOursOnlyWithExactlyOurTypes) {
  const std::array<std::string_view, 3> ours = {"text/plain;charset=utf-8", "text/plain", "TEXT"};
  struct Case {
    const char* name;
    std::vector<std::string_view> announced;
    bool want;
  };
  const Case cases[] = {
      {"the same types", {ours[0], ours[1], ours[2]}, true},
      {"one missing", {ours[0], ours[1]}, false},
      {"one more", {ours[0], ours[1], ours[2], "image/png"}, false},
      // mutter announces them last offered first.
      {"the reverse order", {ours[2], ours[1], ours[0]}, true},
      {"one twice, one missing", {ours[0], ours[0], ours[2]}, false},
      {"another type in place of one", {ours[0], "image/png", ours[2]}, false},
      {"none", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OfferMatch match(ours);
    for (const std::string_view mime : c.announced) match.offered(mime);
    EXPECT_EQ(match.ours(), c.want);
  }
}

TEST(WaylandTransfer, ACopyIsConfirmedOnlyWhenTheCompositorTookIt) {
  using ui::CopyResult;
  struct Case {
    const char* name;
    SelectionAnswer answer;
    CopyResult want;
  };
  const Case cases[] = {
      {"ours announced", {.selectionSeen = true, .selectionOurs = true, .focused = true},
       CopyResult::Copied},
      {"cancelled though announced",
       {.cancelled = true, .selectionSeen = true, .selectionOurs = true, .focused = true},
       CopyResult::Failed},
      {"another's announced last", {.selectionSeen = true, .focused = true}, CopyResult::Failed},
      // A focused client hears every new selection: silence is a refusal.
      {"focused, nothing announced", {.focused = true}, CopyResult::Failed},
      {"unfocused, nothing announced, not cancelled", {}, CopyResult::Copied},
      {"unfocused and cancelled", {.cancelled = true}, CopyResult::Failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(copyResult(c.answer), c.want);
  }
}

// A pipe as a reader sends it: we hold its read end, the writer gets the
// write end. SIGPIPE is blocked meanwhile, as on every thread of ours.
class SendWriterTest : public testing::Test {
 protected:
  void SetUp() override {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipe, &saved_), 0);
  }
  void TearDown() override {
    for (const int fd : readers_) close(fd);
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }

  struct Pipe {
    int read;
    int write;
    std::size_t filler = 0;  // bytes already in it before the text
  };
  Pipe makePipe(bool full) {
    std::array<int, 2> fds{};
    EXPECT_EQ(pipe2(fds.data(), O_CLOEXEC | O_NONBLOCK), 0);
    readers_.push_back(fds[0]);
    Pipe p{fds[0], fds[1]};
    if (full) {
      const std::string block(4096, 'x');
      for (;;) {
        const ssize_t n = write(p.write, block.data(), block.size());
        if (n <= 0) break;
        p.filler += static_cast<std::size_t>(n);
      }
      // Back to blocking: the writer must make it non-blocking itself.
      fcntl(p.write, F_SETFL, fcntl(p.write, F_GETFL) & ~O_NONBLOCK);
    }
    return p;
  }
  // Everything the reader gets after the filler, and whether the writer's
  // end was closed (end of file) by then.
  static std::pair<std::string, bool> drain(const Pipe& p) {
    std::string all;
    std::array<char, 65536> buffer{};
    for (;;) {
      const ssize_t n = read(p.read, buffer.data(), buffer.size());
      if (n > 0) {
        all.append(buffer.data(), static_cast<std::size_t>(n));
        continue;
      }
      const bool ended = n == 0;
      return {all.size() >= p.filler ? all.substr(p.filler) : std::string(), ended};
    }
  }
  static bool sigpipePending() {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
  }

  static constexpr std::string_view text = "5HueCGU8rMjxEXxiPuD5BDku4MkFqeZyd4dZ1jvhTVqvbTLvyTJ";
  const SendWriter::Clock::time_point t0 = SendWriter::Clock::now();
  std::vector<int> readers_;
  sigset_t saved_{};
};

TEST_F(SendWriterTest, EverySendEndsClosedWithinItsLimitWhateverTheReaderDoes) {
  enum class Reader { Reads, Gone, NeverReads, ReadsLate };
  struct Case {
    const char* name;
    Reader reader;
    SendWriter::Started started;
    std::string_view gets;
  };
  const Case cases[] = {
      {"a reader that reads gets all of it at once", Reader::Reads, SendWriter::Started::Written,
       text},
      {"a reader gone costs no SIGPIPE", Reader::Gone, SendWriter::Started::Failed, ""},
      {"a reader that never reads is dropped at the limit", Reader::NeverReads,
       SendWriter::Started::Writing, ""},
      {"a reader that reads late gets the rest", Reader::ReadsLate, SendWriter::Started::Writing,
       text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendWriter writer;
    Pipe p = makePipe(c.reader == Reader::NeverReads || c.reader == Reader::ReadsLate);
    if (c.reader == Reader::Gone) close(p.read);
    EXPECT_EQ(writer.start(p.write, text, t0), c.started);
    if (c.reader == Reader::Gone) {
      EXPECT_FALSE(sigpipePending());
      EXPECT_EQ(writer.inFlight(), 0u);
      readers_.pop_back();
      continue;
    }
    if (c.reader == Reader::NeverReads) {
      writer.service(t0 + SendWriter::sendLimit - std::chrono::milliseconds(1));
      EXPECT_EQ(writer.inFlight(), 1u);
      writer.service(t0 + SendWriter::sendLimit);
    }
    if (c.reader == Reader::ReadsLate) {
      // Room for the text, and the writer told so.
      std::string filler(p.filler, '\0');
      EXPECT_EQ(read(p.read, filler.data(), filler.size()), static_cast<ssize_t>(p.filler));
      p.filler = 0;
      writer.service(t0 + std::chrono::milliseconds(10));
    }
    EXPECT_EQ(writer.inFlight(), 0u);
    const auto [got, ended] = drain(p);
    EXPECT_EQ(got, c.gets);
    EXPECT_TRUE(ended) << "the writer's descriptor is still open";
  }
}

// A write to a regular file or a device ignores O_NONBLOCK: on a FUSE
// mount whose server never answers, it would hold the clipboard's thread,
// and the program's end that joins it, for ever.
TEST_F(SendWriterTest, OnlyAPipeOrASocketIsWrittenInto) {
  enum class Kind { RegularFile, CharacterDevice, Pipe, SocketPair };
  struct Case {
    const char* name;
    Kind kind;
    SendWriter::Started started;
  };
  const Case cases[] = {
      {"a regular file is closed unwritten", Kind::RegularFile, SendWriter::Started::Failed},
      {"a character device is closed unwritten", Kind::CharacterDevice,
       SendWriter::Started::Failed},
      {"a pipe gets the text", Kind::Pipe, SendWriter::Started::Written},
      {"a socket gets the text", Kind::SocketPair, SendWriter::Started::Written},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int ours = -1;   // what the test reads or looks at
    int given = -1;  // what the writer gets, as a reader would send it
    switch (c.kind) {
      case Kind::RegularFile: {
        const char* dir = std::getenv("TMPDIR");
        std::string path = std::string(dir && *dir ? dir : "/tmp") + "/send-XXXXXX";
        ours = mkstemp(path.data());
        ASSERT_GE(ours, 0);
        ASSERT_EQ(unlink(path.c_str()), 0);
        given = dup(ours);
        break;
      }
      case Kind::CharacterDevice:
        ours = open("/dev/null", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(ours, 0);
        given = dup(ours);
        break;
      case Kind::Pipe: {
        std::array<int, 2> fds{};
        ASSERT_EQ(pipe2(fds.data(), O_CLOEXEC), 0);
        ours = fds[0];
        given = fds[1];
        break;
      }
      case Kind::SocketPair: {
        std::array<int, 2> fds{};
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds.data()), 0);
        ours = fds[0];
        given = fds[1];
        break;
      }
    }
    ASSERT_GE(given, 0);
    // A writer that kept its end open fails the test instead of hanging it.
    if (c.kind == Kind::Pipe || c.kind == Kind::SocketPair) {
      ASSERT_EQ(fcntl(ours, F_SETFL, fcntl(ours, F_GETFL) | O_NONBLOCK), 0);
    }
    SendWriter writer;
    EXPECT_EQ(writer.start(given, text, t0), c.started);
    EXPECT_EQ(writer.inFlight(), 0u);
    // Closed, whatever it was (nothing else opens a descriptor meanwhile).
    errno = 0;
    EXPECT_EQ(fcntl(given, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    if (c.kind == Kind::RegularFile) {
      struct stat file {};
      ASSERT_EQ(fstat(ours, &file), 0);
      EXPECT_EQ(file.st_size, 0) << "something was written into the file";
    }
    if (c.kind == Kind::Pipe || c.kind == Kind::SocketPair) {
      std::string got;
      std::array<char, 256> buffer{};
      ssize_t n = 0;
      while ((n = read(ours, buffer.data(), buffer.size())) > 0) {
        got.append(buffer.data(), static_cast<std::size_t>(n));
      }
      EXPECT_EQ(n, 0) << "the writer's end is still open";
      EXPECT_EQ(got, text);
    }
    close(ours);
  }
}

TEST_F(SendWriterTest, AFloodOfSendsKeepsAFewOpenAndClosesTheRestUnwritten) {
  SendWriter writer;
  std::vector<Pipe> pipes;
  for (std::size_t i = 0; i < SendWriter::maxInFlight + 2; ++i) pipes.push_back(makePipe(true));
  for (std::size_t i = 0; i < pipes.size(); ++i) {
    SCOPED_TRACE(i);
    const auto want = i < SendWriter::maxInFlight ? SendWriter::Started::Writing
                                                  : SendWriter::Started::Refused;
    EXPECT_EQ(writer.start(pipes[i].write, text, t0), want);
  }
  EXPECT_EQ(writer.inFlight(), SendWriter::maxInFlight);
  ASSERT_TRUE(writer.nextDeadline());
  EXPECT_EQ(*writer.nextDeadline(), t0 + SendWriter::sendLimit);
  // The refused ones are closed at once, with nothing of the text in them.
  for (std::size_t i = SendWriter::maxInFlight; i < pipes.size(); ++i) {
    const auto [got, ended] = drain(pipes[i]);
    EXPECT_EQ(got, "");
    EXPECT_TRUE(ended);
  }
  // A text that goes ends its sends first.
  writer.dropAll();
  EXPECT_EQ(writer.inFlight(), 0u);
  for (std::size_t i = 0; i < SendWriter::maxInFlight; ++i) {
    const auto [got, ended] = drain(pipes[i]);
    EXPECT_EQ(got, "");
    EXPECT_TRUE(ended);
  }
}

}  // namespace
}  // namespace desktop::wayland
