#!/usr/bin/env python3
"""The window's costs beside two floors of this stack, all built in the same
tree and measured under a private Xvfb in alternating rounds (so that drift
on the machine hits all alike):
  bare   a bare GLFW + OpenGL 3.2 window, cleared once per refresh;
  imgui  a minimal Dear ImGui window with one button (ImGui and the GL
         driver's shader work, nothing of ours).
The program's own share of its cost is what it adds beyond "imgui".

    window_bench.py XLAUNCH PROGRAM BARE IMGUI [ROUNDS]
"""
import os
import statistics
import subprocess
import sys
import tempfile

FIGURES = [  # name, label, unit, target ratio to bare
    ("map", "exec to mapped", "ms", 1.1),
    ("frame", "exec to first frame", "ms", 1.3),
    ("rss", "resident 2 s after map", "MiB", 1.35),
    ("ticks", "CPU over 5 s at rest", "ticks", None),
]


def xvfb():
    read, write = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x800x24",
                               "-nolisten", "tcp", "-noreset"], pass_fds=(write,),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as f:
        return server, ":" + f.readline().strip()


def main():
    xlaunch, program, bare, imgui = sys.argv[1:5]
    rounds = int(sys.argv[5]) if len(sys.argv) > 5 else 7
    server, display = xvfb()
    home = tempfile.mkdtemp(prefix="quillet-bench-")
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "DISPLAY": display, "HOME": home}
    runs = {binary: [] for binary in (program, bare, imgui)}
    try:
        for _ in range(rounds):
            for binary in (bare, imgui, program):
                out = subprocess.run([xlaunch, binary], env=env, capture_output=True, text=True,
                                     timeout=60, check=True).stdout.split()
                runs[binary].append([float(v) for v in out])
    finally:
        server.terminate()
        server.wait()

    def median(binary, i):
        value = statistics.median(row[i] for row in runs[binary])
        return value / 1024 if FIGURES[i][0] == "rss" else value

    print(f"window, median of {rounds} alternating rounds")
    print(f"{'':<30}{'program':>9}{'bare':>9}{'imgui':>9}{'/bare':>8}{'imgui/bare':>11}  target")
    for i, (_, label, unit, target) in enumerate(FIGURES):
        ours, floor, minimal = (median(b, i) for b in (program, bare, imgui))
        name = f"{label} ({unit})"
        if target is None:
            print(f"{name:<30}{ours:>9.0f}{floor:>9.0f}{minimal:>9.0f}{'':>8}{'':>11}  0")
            continue
        print(f"{name:<30}{ours:>9.1f}{floor:>9.1f}{minimal:>9.1f}{ours / floor:>7.2f}x"
              f"{minimal / floor:>10.2f}x  <= {target}x")


if __name__ == "__main__":
    main()
