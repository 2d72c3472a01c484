/* What the launchers (xlaunch.c, wllaunch.c) read of the process they
 * measure, and the clock they time it by: CLOCK_MONOTONIC in milliseconds,
 * resident memory from /proc/PID/status (KiB), CPU ticks (user + system)
 * from /proc/PID/stat. Each returns -1 where /proc cannot tell. */
#pragma once

#include <sys/types.h>

double now_ms(void);
long rss_kib(pid_t pid);
long cpu_ticks(pid_t pid);
