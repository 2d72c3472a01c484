// The one bounded wait for an X server's reply, against a fake server: libxcb
// is connected to one end of a socket pair and the test plays the server on
// the other, answering in time, late or not at all. poll() is wrapped at link
// time (-Wl,--wrap=poll) so that the test counts the wait's calls and can
// make them fail.
#include "desktop/x11/x11_wait.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <thread>

extern "C" int __real_poll(pollfd* fds, nfds_t nfds, int timeout);

namespace {

// Every poll() of the wait comes through here: counted, and given to the
// test's hook when it has set one. One without a time limit fails the test
// and fails itself, so that the wait returns rather than hang.
int pollCalls = 0;
std::function<int(pollfd*, nfds_t, int)> pollHook;

}  // namespace

extern "C" int __wrap_poll(pollfd* fds, nfds_t nfds, int timeout) {
  ++pollCalls;
  if (timeout < 0) {
    ADD_FAILURE() << "poll() without a time limit";
    errno = ENOMEM;
    return -1;
  }
  if (pollHook) return pollHook(fds, nfds, timeout);
  return __real_poll(fds, nfds, timeout);
}

namespace {

using namespace std::chrono_literals;
using desktop::x11::waitForReply;
using Reply = xcb_get_input_focus_reply_t;

constexpr std::uint8_t replyType = 1;  // the first byte of every reply
constexpr std::uint32_t focusWindow = 0x2a00001;

// A client connected to a fake X server whose end of the socket the test holds.
class XcbWait : public testing::Test {
 protected:
  void SetUp() override {
    pollCalls = 0;
    pollHook = nullptr;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0) << std::strerror(errno);
    server_ = fds[1];
    // A client that never sends what the test waits for fails the test
    // rather than holding it.
    const timeval patience{10, 0};
    ASSERT_EQ(setsockopt(server_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience), 0)
        << std::strerror(errno);

    // The server's side of the handshake, as a server does it: the client's
    // hello first, then the welcome. libxcb reads while it writes, so a
    // welcome sent before the hello would be taken for a reply.
    std::thread handshake([this] {
      xcb_setup_request_t hello{};
      if (!fromClient(&hello, sizeof hello)) return;
      EXPECT_EQ(hello.protocol_major_version, 11);
      EXPECT_EQ(hello.authorization_protocol_name_len, 0);
      EXPECT_EQ(hello.authorization_protocol_data_len, 0);
      xcb_setup_t setup{};
      setup.status = 1;
      setup.protocol_major_version = 11;
      setup.protocol_minor_version = 0;
      setup.length = (sizeof setup - 8) / 4;  // what follows the first 8 bytes, in 4-byte units
      setup.resource_id_base = 0x2a00000;
      setup.resource_id_mask = 0x1fffff;
      setup.maximum_request_length = 0xffff;
      setup.min_keycode = 8;
      setup.max_keycode = 255;
      toClient(&setup, sizeof setup);
    });
    c_ = xcb_connect_to_fd(fds[0], nullptr);
    handshake.join();
    ASSERT_EQ(xcb_connection_has_error(c_), 0);
  }

  void TearDown() override {
    pollHook = nullptr;
    if (c_ != nullptr) xcb_disconnect(c_);
    if (server_ >= 0) {
      EXPECT_EQ(close(server_), 0) << std::strerror(errno);
    }
  }

  bool toClient(const void* bytes, std::size_t size) {
    const ssize_t sent = write(server_, bytes, size);
    if (sent == static_cast<ssize_t>(size)) return true;
    ADD_FAILURE() << "the server's write: " << (sent < 0 ? std::strerror(errno) : "short");
    return false;
  }

  bool fromClient(void* bytes, std::size_t size) {
    auto* at = static_cast<char*>(bytes);
    while (size > 0) {
      const ssize_t got = read(server_, at, size);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        ADD_FAILURE() << "the server's read: " << (got < 0 ? std::strerror(errno) : "end of file");
        return false;
      }
      at += got;
      size -= static_cast<std::size_t>(got);
    }
    return true;
  }

  // Reads one GetInputFocus request off the wire.
  bool takeRequest() {
    xcb_get_input_focus_request_t request{};
    if (!fromClient(&request, sizeof request)) return false;
    EXPECT_EQ(request.major_opcode, XCB_GET_INPUT_FOCUS);
    EXPECT_EQ(request.length, 1);
    return request.major_opcode == XCB_GET_INPUT_FOCUS;
  }

  // Writes the reply to request `sequence`: 32 bytes, no extra length.
  bool answer(unsigned int sequence) {
    Reply reply{};
    reply.response_type = replyType;
    reply.sequence = static_cast<std::uint16_t>(sequence);
    reply.length = 0;
    reply.focus = focusWindow;
    unsigned char wire[32] = {};
    std::memcpy(wire, &reply, sizeof reply);
    return toClient(wire, sizeof wire);
  }

  // Writes an error (BadImplementation) for request `sequence` instead.
  bool refuse(unsigned int sequence) {
    xcb_generic_error_t error{};
    error.response_type = 0;
    error.error_code = XCB_IMPLEMENTATION;
    error.sequence = static_cast<std::uint16_t>(sequence);
    error.major_code = XCB_GET_INPUT_FOCUS;
    return toClient(&error, 32);  // libxcb's own full_sequence follows, not sent
  }

  bool hangUp() {
    const int fd = server_;
    server_ = -1;
    if (close(fd) == 0) return true;
    ADD_FAILURE() << "close: " << std::strerror(errno);
    return false;
  }

  static void expectReplyTo(const Reply* reply, unsigned int sequence) {
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->response_type, replyType);
    EXPECT_EQ(reply->sequence, static_cast<std::uint16_t>(sequence));
    EXPECT_EQ(reply->focus, focusWindow);
  }

  xcb_connection_t* c_ = nullptr;
  int server_ = -1;
};

// What the wait meets once it has sent its request.
enum class Meets {
  silence,      // the server never answers
  answer,       // the server answers while the wait polls
  hangUp,       // the server closes its end before the wait begins
  refusal,      // the server answers with an error while the wait polls
  interrupted,  // the server answers, and the wait's poll is cut short by a signal
  pollFailure,  // every poll fails (ENOMEM)
};

struct Row {
  const char* name;
  Meets meets;
  std::chrono::milliseconds timeout;
  bool replied;  // the wait returns the server's reply
  int polls;     // the wait's calls of poll(), or -1 for any number
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class XcbWaitRow : public XcbWait, public testing::WithParamInterface<Row> {};

// The far deadlines are never reached when the wait behaves: a wait that
// went on looping would show as many poll calls or as a test that takes
// its whole deadline.
const Row rows[] = {
    {"ReplyThatComesInTimeIsReturned", Meets::answer, 10s, true, 1},
    {"NoAnswerByTheDeadlineGivesNull", Meets::silence, 20ms, false, -1},
    {"ErrorGivesNull", Meets::refusal, 10s, false, 1},
    {"ClosedConnectionGivesNullWithoutWaiting", Meets::hangUp, 30s, false, 0},
    // The interrupted poll is taken again, and finds the answer at once.
    {"SignalDuringPollWaitsOn", Meets::interrupted, 10s, true, 2},
    {"FailingPollGivesUpAtOnce", Meets::pollFailure, 30s, false, 1},
};

TEST_P(XcbWaitRow, Wait) {
  const Row& row = GetParam();
  const unsigned int sequence = xcb_get_input_focus(c_).sequence;
  ASSERT_EQ(sequence, 1u);

  switch (row.meets) {
    case Meets::silence:
      break;
    case Meets::answer:
    case Meets::refusal:
      pollHook = [this, sequence, refusal = row.meets == Meets::refusal](pollfd* fds, nfds_t nfds,
                                                                        int timeout) {
        if (pollCalls == 1 &&
            !(takeRequest() && (refusal ? refuse(sequence) : answer(sequence)))) {
          return -1;
        }
        return __real_poll(fds, nfds, timeout);
      };
      break;
    case Meets::hangUp:
      ASSERT_GT(xcb_flush(c_), 0);
      ASSERT_TRUE(takeRequest());
      ASSERT_TRUE(hangUp());
      break;
    case Meets::interrupted:
      pollHook = [this, sequence](pollfd* fds, nfds_t nfds, int timeout) {
        if (pollCalls > 1) return __real_poll(fds, nfds, timeout);
        if (takeRequest() && answer(sequence)) errno = EINTR;
        return -1;
      };
      break;
    case Meets::pollFailure:
      pollHook = [](pollfd*, nfds_t, int) {
        errno = ENOMEM;
        return -1;
      };
      break;
  }

  pollCalls = 0;
  const auto reply = waitForReply<Reply>(c_, sequence, row.timeout);
  const int polls = pollCalls;
  pollHook = nullptr;

  if (row.replied) {
    expectReplyTo(reply.get(), sequence);
  } else {
    EXPECT_EQ(reply, nullptr);
  }
  if (row.polls >= 0) {
    EXPECT_EQ(polls, row.polls);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, XcbWaitRow, testing::ValuesIn(rows),
                         [](const testing::TestParamInfo<Row>& info) { return info.param.name; });

// A reply that comes after the wait gave up on it is dropped as it arrives:
// the next wait gets its own reply, and nothing of the late one is left in
// libxcb's queue.
TEST_F(XcbWait, ReplyAfterTheWaitGaveUpIsNotKept) {
  const unsigned int late = xcb_get_input_focus(c_).sequence;
  EXPECT_EQ(waitForReply<Reply>(c_, late, 20ms), nullptr);
  ASSERT_TRUE(takeRequest());
  ASSERT_TRUE(answer(late));

  const unsigned int next = xcb_get_input_focus(c_).sequence;
  ASSERT_GT(xcb_flush(c_), 0);
  ASSERT_TRUE(takeRequest());
  ASSERT_TRUE(answer(next));
  expectReplyTo(waitForReply<Reply>(c_, next, 10s).get(), next);

  void* kept = nullptr;
  xcb_generic_error_t* error = nullptr;
  EXPECT_NE(xcb_poll_for_reply(c_, late, &kept, &error), 0);
  EXPECT_EQ(kept, nullptr) << "the late reply waits in libxcb's queue";
  EXPECT_EQ(error, nullptr);
  std::free(kept);
  std::free(error);
  EXPECT_EQ(xcb_connection_has_error(c_), 0);
}

}  // namespace
