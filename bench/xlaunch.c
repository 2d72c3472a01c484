/* Starts a window program in the current X server and measures it as a
 * person would see it:
 *   map    exec to the MapNotify of its first top-level window (ms)
 *   frame  exec to the first frame presented: the first time the window's
 *          middle pixel is no longer the black of a window never drawn (ms)
 *   rss    resident memory 2 s after mapping (KiB)
 *   ticks  CPU ticks (user + system) it used over the next 5 s at rest
 * then ends it with SIGTERM and prints "map frame rss ticks" on one line.
 *
 *     xlaunch PROGRAM
 */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "launch_figures.h"

/* Waits for the next event up to `deadline` (ms); returns 0 on time-out. */
static int next_event(Display* d, XEvent* e, double deadline) {
  while (!XPending(d)) {
    double left = deadline - now_ms();
    if (left <= 0) return 0;
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(ConnectionNumber(d), &fds);
    struct timeval tv = {(long)(left / 1000), (long)((long)left % 1000) * 1000};
    select(ConnectionNumber(d) + 1, &fds, NULL, NULL, &tv);
  }
  XNextEvent(d, e);
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: xlaunch PROGRAM\n");
    return 2;
  }
  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "xlaunch: cannot open display\n");
    return 1;
  }
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
  XSync(d, False);

  double start = now_ms();
  pid_t pid = fork();
  if (pid == 0) {
    if (!freopen("/dev/null", "w", stdout)) _exit(127);
    execl(argv[1], argv[1], (char*)NULL);
    _exit(127);
  }

  double map = -1, frame = -1;
  Window window = 0;
  XEvent e;
  while (!window && next_event(d, &e, start + 20000)) {
    if (e.type == MapNotify) {
      map = now_ms() - start;
      window = e.xmap.window;
    }
  }
  XSelectInput(d, DefaultRootWindow(d), NoEventMask);
  while (window && frame < 0 && now_ms() < start + 20000) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(d, window, &attributes)) break;
    XImage* pixel =
        XGetImage(d, window, attributes.width / 2, attributes.height / 2, 1, 1, AllPlanes, ZPixmap);
    if (pixel) {
      if (XGetPixel(pixel, 0, 0) & 0xffffff) frame = now_ms() - start;
      XDestroyImage(pixel);
    }
    if (frame < 0) usleep(500);
  }

  usleep(2000 * 1000);
  long rss = rss_kib(pid);
  long before = cpu_ticks(pid);
  usleep(5000 * 1000);
  long ticks = cpu_ticks(pid) - before;

  kill(pid, SIGTERM);
  int status;
  waitpid(pid, &status, 0);
  printf("%.1f %.1f %ld %ld\n", map, frame, rss, ticks);
  XCloseDisplay(d);
  return map < 0 || frame < 0;
}
