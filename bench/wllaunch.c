/* Starts a window program under the sway whose IPC socket is $SWAYSOCK and
 * measures it as xlaunch does on X11:
 *   frame  exec to the first frame the compositor has taken (ms): sway's
 *          IPC "window" event with change "new" for a window of the
 *          program's pid. sway sends it when the xdg surface maps, which is
 *          on the commit that brings its first buffer, in the same call
 *          that takes that buffer; what follows is sway's own repaint of
 *          the output, paced by the output and the same for every client;
 *   rss    resident memory 2 s after that (KiB);
 *   ticks  CPU ticks (user + system) it used over the next 5 s at rest;
 * then ends it with SIGTERM and prints "pid frame rss ticks" on one line.
 *
 *     wllaunch [-u UID:GID] PROGRAM [ARGS...]
 *
 * -u runs PROGRAM as that user (the compositor's, when root measures a
 * compositor that refuses root), switched to between fork and exec, so that
 * no second exec comes into the figure. Every wait has a limit: 20 s for
 * the window, 10 s for the end. */
#define _GNU_SOURCE
#include <errno.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "launch_figures.h"

enum { IPC_SUBSCRIBE = 2, IPC_EVENT_WINDOW = 0x80000003u, HEADER = 14 };
static const char MAGIC[] = "i3-ipc";

/* Reads exactly `size` bytes by `deadline` (ms); 0 on time-out, end or error. */
static int read_by(int fd, void* to, size_t size, double deadline) {
  char* at = to;
  while (size > 0) {
    const double left = deadline - now_ms();
    if (left <= 0) return 0;
    struct pollfd p = {fd, POLLIN, 0};
    const int ready = poll(&p, 1, (int)left + 1);
    if (ready < 0 && errno != EINTR) return 0;
    if (ready <= 0) continue;
    const ssize_t n = read(fd, at, size);
    if (n <= 0) return 0;
    at += n;
    size -= (size_t)n;
  }
  return 1;
}

static int send_message(int fd, uint32_t type, const char* payload) {
  char header[HEADER];
  const uint32_t length = (uint32_t)strlen(payload);
  memcpy(header, MAGIC, 6);
  memcpy(header + 6, &length, 4);
  memcpy(header + 10, &type, 4);
  return write(fd, header, HEADER) == HEADER && write(fd, payload, length) == (ssize_t)length;
}

/* The next message by `deadline`: its type, and its payload in a malloc'd
 * string; NULL on time-out or a broken socket. */
static char* next_message(int fd, uint32_t* type, double deadline) {
  char header[HEADER];
  if (!read_by(fd, header, HEADER, deadline) || memcmp(header, MAGIC, 6) != 0) return NULL;
  uint32_t length;
  memcpy(&length, header + 6, 4);
  memcpy(type, header + 10, 4);
  char* payload = malloc((size_t)length + 1);
  if (!payload) return NULL;
  if (!read_by(fd, payload, length, deadline)) {
    free(payload);
    return NULL;
  }
  payload[length] = 0;
  return payload;
}

/* Where the value of the first "key" in a JSON text starts, or NULL. */
static const char* value_of(const char* json, const char* key) {
  char quoted[32];
  snprintf(quoted, sizeof quoted, "\"%s\"", key);
  const char* at = strstr(json, quoted);
  if (!at) return NULL;
  at += strlen(quoted);
  while (*at == ' ' || *at == ':') ++at;
  return at;
}

/* Whether a window event says that a window of `pid` is new. */
static int is_new_window_of(const char* event, pid_t pid) {
  const char* change = value_of(event, "change");
  const char* owner = value_of(event, "pid");
  return change && owner && strncmp(change, "\"new\"", 5) == 0 && strtol(owner, NULL, 10) == pid;
}

static int connect_ipc(void) {
  const char* path = getenv("SWAYSOCK");
  struct sockaddr_un address = {.sun_family = AF_UNIX};
  if (!path || strlen(path) >= sizeof address.sun_path) return -1;
  strcpy(address.sun_path, path);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, (struct sockaddr*)&address, sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

/* Ends `pid`: SIGTERM, SIGKILL after 10 s; returns once it is reaped. */
static void end(pid_t pid) {
  int status;
  if (kill(pid, SIGTERM) != 0) return;
  for (int i = 0; i < 1000; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return;
    usleep(10 * 1000);
  }
  if (kill(pid, SIGKILL) == 0) waitpid(pid, &status, 0);
}

int main(int argc, char** argv) {
  unsigned uid = 0, gid = 0;
  int as_user = argc > 2 && strcmp(argv[1], "-u") == 0;
  if (as_user) {
    if (sscanf(argv[2], "%u:%u", &uid, &gid) != 2) argc = 0;
    argv += 2;
    argc -= 2;
  }
  if (argc < 2) {
    fprintf(stderr, "usage: wllaunch [-u UID:GID] PROGRAM [ARGS...]\n");
    return 2;
  }
  const int ipc = connect_ipc();
  if (ipc < 0) {
    fprintf(stderr, "wllaunch: cannot reach sway's IPC at $SWAYSOCK\n");
    return 1;
  }
  uint32_t type = 0;
  char* reply = NULL;
  if (!send_message(ipc, IPC_SUBSCRIBE, "[\"window\"]") ||
      !(reply = next_message(ipc, &type, now_ms() + 10000)) || type != IPC_SUBSCRIBE ||
      !strstr(reply, "true")) {
    fprintf(stderr, "wllaunch: sway did not take the subscription\n");
    return 1;
  }
  free(reply);

  const double start = now_ms();
  const pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    if (!freopen("/dev/null", "w", stdout) || unsetenv("SWAYSOCK") != 0) _exit(127);
    if (as_user && (setgroups(0, NULL) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(126);
    execv(argv[1], argv + 1);
    _exit(127);
  }

  double frame = -1;
  while (frame < 0) {
    char* event = next_message(ipc, &type, start + 20000);
    if (!event) break;
    if (type == IPC_EVENT_WINDOW && is_new_window_of(event, pid)) frame = now_ms() - start;
    free(event);
  }
  close(ipc);
  if (frame < 0) {
    fprintf(stderr, "wllaunch: no window of %s within 20 s\n", argv[1]);
    end(pid);
    return 1;
  }

  usleep(2000 * 1000);
  const long rss = rss_kib(pid);
  const long before = cpu_ticks(pid);
  usleep(5000 * 1000);
  const long ticks = cpu_ticks(pid) - before;

  end(pid);
  printf("%d %.1f %ld %ld\n", (int)pid, frame, rss, ticks);
  return rss < 0 || before < 0;
}
