// The last line of a process that ends at once, as a process of its own
// (last_line_probe) writes it into a pipe that stands for its standard
// error.
#include "process/last_line.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

namespace {

struct Ending {
  std::string said;  // all the probe wrote to standard error
  int status = -1;   // its exit status; -1 when it did not exit
};

Ending probe(const char* how, const char* line) {
  Ending ending;
  std::array<int, 2> pipe{};
  if (::pipe(pipe.data()) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return ending;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe[0]);
  const char* arguments[] = {LAST_LINE_PROBE, how, line, nullptr};
  pid_t child = -1;
  const int spawned = posix_spawn(&child, LAST_LINE_PROBE, &actions, nullptr,
                                  const_cast<char* const*>(arguments), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe[1]);
  EXPECT_EQ(spawned, 0) << std::strerror(spawned);
  char bytes[256];
  for (ssize_t got; (got = read(pipe[0], bytes, sizeof bytes)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    ending.said.append(bytes, static_cast<std::size_t>(got));
  }
  close(pipe[0]);
  int status = 0;
  if (spawned == 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) {
    ending.status = WEXITSTATUS(status);
  }
  return ending;
}

TEST(LastLine, IsTheProgramsLineAndEndWithLineEndsWithStatusOne) {
  struct Case {
    const char* name;
    const char* how;
    const char* line;
    int status;
  };
  const Case cases[] = {
      {"a lost display", "end", "lost the X display: the connection to the server broke", 1},
      {"an empty reason", "end", "", 1},
      {"the line alone, the process going on", "say", "out of memory", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ending ending = probe(c.how, c.line);
    EXPECT_EQ(ending.said, std::string("last_line_probe: ") + c.line + "\n");
    EXPECT_EQ(ending.status, c.status);
  }
}

}  // namespace
