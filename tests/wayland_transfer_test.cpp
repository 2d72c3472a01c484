// The Wayland clipboard's decisions without a compositor: what each type
// is answered with, the copy's token and whether an announced offer is
// ours by it, how a copy ended, and the writer of sends against real pipes
// whose readers read, have gone, never read or read late, and against
// descriptors that are no pipe.
#include "desktop/wayland/wayland_transfer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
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

TEST(WaylandTransfer, EachCopyHasATokenOfItsOwnThatCarriesNothing) {
  const auto first = CopyToken::make();
  const auto second = CopyToken::make();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->mime(), second->mime());
  for (const auto& token : {*first, *second}) {
    const std::string_view mime = token.mime();
    SCOPED_TRACE(std::string(mime));
    ASSERT_TRUE(mime.starts_with(CopyToken::prefix));
    const std::string_view digits = mime.substr(CopyToken::prefix.size());
    EXPECT_EQ(digits.size(), 32u);
    EXPECT_EQ(digits.find_first_not_of("0123456789abcdef"), std::string_view::npos);
    // Nothing is sent for it, and the text's types are what they were.
    for (const Sensitivity s : {Sensitivity::Plain, Sensitivity::Secret}) {
      EXPECT_EQ(payloadFor(mime, s), Payload::Nothing);
      EXPECT_EQ(std::ranges::find(offeredTypes(s), mime), offeredTypes(s).end());
    }
  }
}

// The verdict on a copy whose round trip saw a selection announced: ours
// only where the announced offer lists this copy's token, whatever else
// it offers. Another program may offer every one of our types (wlroots
// announces it as the selection while it drops ours), but not our token.
TEST(WaylandTransfer, AnAnnouncedSelectionIsOurCopyOnlyWithItsToken) {
  const auto made = CopyToken::make();
  const auto other = CopyToken::make();
  ASSERT_TRUE(made && other);
  const std::optional<CopyToken> token = *made;
  const auto secret = offeredTypes(Sensitivity::Secret);
  std::vector<std::string_view> ours(secret.begin(), secret.end());
  ours.push_back(token->mime());
  std::vector<std::string_view> reversed(ours.rbegin(), ours.rend());
  std::vector<std::string_view> forged(secret.begin(), secret.end());
  std::vector<std::string_view> otherCopy(secret.begin(), secret.end());
  otherCopy.push_back(other->mime());
  using ui::CopyResult;
  struct Case {
    const char* name;
    std::optional<CopyToken> waiting;  // the token of the copy waiting
    std::vector<std::string_view> announced;
    CopyResult want;
  };
  const Case cases[] = {
      {"our types and our token", token, ours, CopyResult::Copied},
      // mutter announces a source's types last offered first.
      {"the same, in reverse", token, reversed, CopyResult::Copied},
      {"our token alone", token, {token->mime()}, CopyResult::Copied},
      {"the same six types without the token", token, forged, CopyResult::Failed},
      {"the six types and another copy's token", token, otherCopy, CopyResult::Failed},
      {"the token's prefix alone", token, {CopyToken::prefix}, CopyResult::Failed},
      {"no copy waiting", std::nullopt, ours, CopyResult::Failed},
      {"an empty type, no copy waiting", std::nullopt, {""}, CopyResult::Failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OfferMatch match(c.waiting);
    for (const std::string_view mime : c.announced) match.offered(mime);
    const SelectionAnswer answer{.selectionSeen = true, .selectionOurs = match.ours(),
                                 .focused = true};
    EXPECT_EQ(copyResult(answer), c.want);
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
      case Kind::RegularFile:  // a memfd is one, and leaves no name behind
        ours = memfd_create("send", MFD_CLOEXEC);
        ASSERT_GE(ours, 0);
        given = dup(ours);
        break;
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
