#!/usr/bin/env python3
"""The performance record in one table.

  key generation   generateKey per pair, beside the bare curve operation it
                   cannot avoid (Google Benchmark, median of repetitions);
  window           the program beside the floors of this stack, built in the
                   same tree and measured under a private Xvfb in alternating
                   rounds (so that drift on the machine hits all alike):
                     bare   a bare GLFW + OpenGL 3.2 window;
                     cpu    a bare GLFW window with no GL context whose
                            pixels are filled on the CPU and put with
                            MIT-SHM (the floor without a GPU);
                     imgui  a minimal Dear ImGui window with one button
                            (ImGui and the GL driver's shader work, nothing
                            of ours);
  binary           the program's size once stripped;
  frame            one whole frame of the CPU renderer, 932 x 702 pixels at
                   2x (Google Benchmark, median of repetitions);
  accessibility    the program alone in alternating rounds: without a
                   session bus, and on a private one with the accessibility
                   bus launcher (at-spi2-core), accessibility off and on;
  wayland          the program's Wayland window beside a floor of its own
                   (bench/bare_wayland.c: one wl_shm frame, then nothing)
                   under a private headless sway, the session of the
                   Wayland end-to-end suites (tests/e2e/waylandsession.py),
                   and the same program on X11 in a private Xvfb, in
                   alternating rounds; with DISPLAY set to that Xvfb, whose
                   audit trail shows that the Wayland runs never connect
                   to it. Skipped, saying why, where sway is not installed.

    report.py BUILD-DIR [ROUNDS] [wayland]     (wayland: that section alone)
"""
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

WINDOW_FIGURES = [  # label, unit, target ratio to bare, target ratio to cpu
    ("exec to mapped window", "ms", 0.5, 1.5),
    ("exec to first frame", "ms", 0.5, None),
    ("resident 2 s after map", "MiB", 0.2, 2.0),
    ("CPU over 5 s at rest", "ticks", None, None),
]


def key_generation(build):
    with tempfile.TemporaryDirectory() as folder:
        result = os.path.join(folder, "keys.json")
        subprocess.run([f"{build}/bench/keys_bench", f"--benchmark_out={result}",
                        "--benchmark_out_format=json", "--benchmark_repetitions=5",
                        "--benchmark_report_aggregates_only=true"],
                       stdout=subprocess.DEVNULL, check=True)
        with open(result) as f:
            runs = json.load(f)["benchmarks"]
    medians = {b["run_name"]: b["real_time"] for b in runs if b.get("aggregate_name") == "median"}
    return medians["BM_GenerateKey"] / 1000, medians["BM_BareCurve"] / 1000


def frame_rendering(build):
    """Median ms per frame of the CPU renderer, by benchmark name."""
    with tempfile.TemporaryDirectory() as folder:
        result = os.path.join(folder, "render.json")
        subprocess.run([f"{build}/bench/render_bench", f"--benchmark_out={result}",
                        "--benchmark_out_format=json", "--benchmark_repetitions=5",
                        "--benchmark_report_aggregates_only=true"],
                       stdout=subprocess.DEVNULL, check=True)
        with open(result) as f:
            runs = json.load(f)["benchmarks"]
    return {b["run_name"]: b["real_time"] for b in runs if b.get("aggregate_name") == "median"}


def xvfb(*options, stderr=subprocess.DEVNULL):
    read, write = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x800x24",
                               "-nolisten", "tcp", "-noreset", *options], pass_fds=(write,),
                              stdout=subprocess.DEVNULL, stderr=stderr)
    os.close(write)
    with os.fdopen(read) as f:
        return server, ":" + f.readline().strip()


def window(build, rounds):
    binaries = [f"{build}/quillet_cli", f"{build}/bench/bare_window", f"{build}/bench/cpu_window",
                f"{build}/bench/imgui_window"]
    server, display = xvfb()
    home = tempfile.mkdtemp(prefix="quillet-bench-")
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "DISPLAY": display, "HOME": home}
    runs = {b: [] for b in binaries}
    try:
        for _ in range(rounds):
            for binary in reversed(binaries):
                out = subprocess.run([f"{build}/bench/xlaunch", binary], env=env,
                                     capture_output=True, text=True, timeout=60,
                                     check=True).stdout.split()
                runs[binary].append([float(v) for v in out])
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(home, ignore_errors=True)
    medians = []
    for i in range(len(WINDOW_FIGURES)):
        row = [statistics.median(r[i] for r in runs[b]) for b in binaries]
        medians.append([v / 1024 for v in row] if i == 2 else row)
    return medians


LAUNCHER = "/usr/libexec/at-spi-bus-launcher"


def dbus_send(env, *args):
    return subprocess.run(["dbus-send", "--session", "--print-reply", *args], env=env,
                          capture_output=True, text=True, timeout=10)


def accessibility(build, rounds):
    """Medians of the window figures without a bus and with accessibility off
    and on, or None where the bus launcher is not installed."""
    if not os.path.exists(LAUNCHER):
        return None
    server, display = xvfb()
    home = tempfile.mkdtemp(prefix="quillet-bench-")
    daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "DISPLAY": display, "HOME": home,
           "DBUS_SESSION_BUS_ADDRESS": daemon.stdout.readline().strip()}
    launcher = subprocess.Popen([LAUNCHER, "--launch-immediately"], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    runs = {"no bus": [], "off": [], "on": []}
    try:
        for _ in range(100):  # the launcher takes its name within a second or two
            owned = dbus_send(env, "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus.NameHasOwner", "string:org.a11y.Bus")
            if "boolean true" in owned.stdout:
                break
            time.sleep(0.1)
        for _ in range(rounds):
            for mode in runs:
                dbus_send(env, "--dest=org.a11y.Bus", "/org/a11y/bus",
                          "org.freedesktop.DBus.Properties.Set", "string:org.a11y.Status",
                          "string:IsEnabled", f"variant:boolean:{str(mode == 'on').lower()}")
                run_env = dict(env)
                if mode == "no bus":
                    del run_env["DBUS_SESSION_BUS_ADDRESS"]
                out = subprocess.run([f"{build}/bench/xlaunch", f"{build}/quillet_cli"],
                                     env=run_env,
                                     capture_output=True, text=True, timeout=60,
                                     check=True).stdout.split()
                runs[mode].append([float(v) for v in out])
    finally:
        for process in (launcher, daemon, server):
            process.terminate()
            process.wait()
        shutil.rmtree(home, ignore_errors=True)
    medians = {}
    for mode, rows in runs.items():
        medians[mode] = [statistics.median(r[i] for r in rows) for i in range(len(WINDOW_FIGURES))]
        medians[mode][2] /= 1024
    return medians


WAYLAND_FIGURES = [  # label, unit, target ratio to the floor, at most the X11 path's
    ("exec to first frame", "ms", 1.5, False),
    ("resident 2 s after first frame", "MiB", 2.0, True),
    ("CPU over 5 s at rest", "ticks", None, False),
]
E2E = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "e2e")


def wayland_missing():
    """Why the Wayland figures cannot be measured here, or None."""
    needed = ["sway", "swaymsg"] + (["setpriv"] if os.geteuid() == 0 else [])
    missing = [tool for tool in needed if shutil.which(tool) is None]
    return f"{' and '.join(missing)} not installed" if missing else None


def x_clients(audit):
    """The pid of every client that connected to an X server, from its audit
    trail (-audit 2: a line per connection, with the peer's credentials),
    None for one whose credentials the server could not read."""
    with open(audit, errors="replace") as f:
        lines = re.findall(r"client \d+ connected from .*", f.read())
    return [int(m.group(1)) if (m := re.search(r"pid=(\d+)", line)) else None for line in lines]


def wayland(build, rounds):
    """Medians of the floor, the program on Wayland and the program on X11
    (first frame, resident, ticks), and what the X server saw of them."""
    # The session the Wayland suites use: headless sway, its clients as
    # `nobody` when root runs this, a private runtime folder.
    sys.dont_write_bytecode = True  # nothing written into the source tree
    sys.path.insert(0, E2E)
    from waylandsession import WaylandSession

    folder = tempfile.mkdtemp(prefix="quillet-bench-")
    audit = os.path.join(folder, "x-audit.log")
    with open(audit, "w") as log:
        server, display = xvfb("-audit", "2", stderr=log)
    runs = {"floor": [], "wayland": [], "x11": []}
    program_pids, xlaunch_pids = [], []
    try:
        with WaylandSession() as session:
            # The session's user, if not the caller, is taken by wllaunch
            # between fork and exec: no second exec in the figure.
            account = session.account
            user = ["-u", f"{account.uid}:{account.gid}"] if account.as_root else []
            floor = [*user, session.reachable(f"{build}/bench/bare_wayland")]
            program = [*user, session.reachable(f"{build}/quillet_cli")]
            # DISPLAY names a live X server on Wayland too, as on a desktop
            # with XWayland: the program must take the compositor anyway.
            on_wayland = {**session.env, "DISPLAY": display, "SWAYSOCK": session.ipc}
            # As in the X11 table: the caller, with PATH, DISPLAY and HOME only.
            on_x11 = {"PATH": session.env["PATH"], "HOME": session.home, "DISPLAY": display}
            for _ in range(rounds):
                for name in runs:
                    launcher = "xlaunch" if name == "x11" else "wllaunch"
                    command = {"floor": floor, "wayland": program,
                               "x11": [f"{build}/quillet_cli"]}[name]
                    run = subprocess.Popen(
                        [f"{build}/bench/{launcher}", *command],
                        env=on_x11 if name == "x11" else on_wayland,
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                    try:
                        out, err = run.communicate(timeout=60)  # the launchers bound their own waits
                    except subprocess.TimeoutExpired:
                        run.kill()
                        run.communicate(timeout=10)
                        raise
                    if run.returncode != 0:
                        raise RuntimeError(f"{launcher} {name}: status {run.returncode}: {err}")
                    values = [float(v) for v in out.split()]
                    if name == "x11":
                        xlaunch_pids.append(run.pid)
                        runs[name].append(values[1:])  # map, frame, rss, ticks
                    else:
                        if name == "wayland":
                            program_pids.append(int(values[0]))
                        runs[name].append(values[1:])  # pid, frame, rss, ticks
    finally:
        server.terminate()
        server.wait(timeout=10)
        clients = x_clients(audit)
        shutil.rmtree(folder, ignore_errors=True)
    medians = {}
    for name, rows in runs.items():
        medians[name] = [statistics.median(r[i] for r in rows) for i in range(len(WAYLAND_FIGURES))]
        medians[name][1] /= 1024
    return {"medians": medians,
            # A connection of unknown origin may be the program's.
            "x_from_wayland": [pid for pid in clients if pid is None or pid in program_pids],
            "x_from_x11": [pid for pid in clients if pid not in xlaunch_pids],
            "version": subprocess.run(["sway", "--version"], capture_output=True, text=True,
                                      timeout=10).stdout.strip()}


def print_wayland(measured, rounds):
    m = measured["medians"]
    print(f"\n{measured['version'] + ', headless':<40}{'floor':>10}{'program':>10}{'on X11':>10}"
          f"{'/floor':>8}{'/X11':>8}  target")
    for i, (label, unit, to_floor, within_x11) in enumerate(WAYLAND_FIGURES):
        name = f"{label} ({unit})"
        floor, ours, x11 = m["floor"][i], m["wayland"][i], m["x11"][i]
        if to_floor is None:
            print(f"{name:<40}{floor:>10.0f}{ours:>10.0f}{x11:>10.0f}{'':>16}  0 ticks")
            continue
        target = f"<= {to_floor}x of floor" + (", <= the X11 path's" if within_x11 else "")
        print(f"{name:<40}{floor:>10.1f}{ours:>10.1f}{x11:>10.1f}{ours / floor:>7.2f}x"
              f"{ours / x11:>7.2f}x  {target}")
    seen = measured["x_from_wayland"]
    verdict = "none" if not seen else f"{len(seen)} (pids {', '.join(map(str, seen))})"  # None: unknown
    print(f"{'X connections of the program on Wayland':<40}{verdict:>10} in {rounds} runs with "
          f"DISPLAY set; on X11 in the same server: {len(measured['x_from_x11'])}")
    print(f"(median of {rounds} alternating rounds; first frame: exec to sway's IPC window event "
          f"\"new\", sent on the commit of the window's first buffer; on X11: xlaunch in a "
          f"private Xvfb; X connections from the Xvfb's audit trail)")


def stripped_size(build):
    with tempfile.TemporaryDirectory() as folder:
        copy = os.path.join(folder, "quillet_cli")
        subprocess.run(["strip", "-o", copy, f"{build}/quillet_cli"], check=True)
        return os.path.getsize(copy)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    if sys.argv[3:] == ["wayland"]:
        wayland_section(build, rounds)
        return
    per_pair, bare_curve = key_generation(build)
    frames = frame_rendering(build)
    figures = window(build, rounds)
    size = stripped_size(build)
    a11y = accessibility(build, rounds)

    print(f"\n{'figure':<32}{'program':>10}{'bare':>10}{'cpu':>10}{'imgui':>10}"
          f"{'/bare':>8}{'/cpu':>8}  target")
    print(f"{'key generation per pair (us)':<32}{per_pair:>10.1f}{bare_curve:>10.1f}{'':>20}"
          f"{per_pair / bare_curve:>7.2f}x{'':>8}  <= 1.2x of the bare curve operation")
    for (label, unit, to_bare, to_cpu), (ours, floor, cpu, minimal) in zip(WINDOW_FIGURES,
                                                                          figures):
        name = f"{label} ({unit})"
        if to_bare is None:
            print(f"{name:<32}{ours:>10.0f}{floor:>10.0f}{cpu:>10.0f}{minimal:>10.0f}{'':>16}"
                  f"  0 ticks")
            continue
        target = f"<= {to_bare}x of bare" + (f", <= {to_cpu}x of cpu" if to_cpu else "")
        print(f"{name:<32}{ours:>10.1f}{floor:>10.1f}{cpu:>10.1f}{minimal:>10.1f}"
              f"{ours / floor:>7.2f}x{ours / cpu:>7.2f}x  {target}")
    print(f"{'stripped binary (KiB)':<32}{size / 1024:>10.0f}")
    for name, label in [("BM_RenderMainWindow2x", "main window 2x"),
                        ("BM_RenderKeyDialog2x", "key dialog 2x"),
                        ("BM_RenderConfirmation2x", "confirmation 2x"),
                        ("BM_RenderMainWindow1x", "main window 1x")]:
        print(f"{'frame, ' + label + ' (ms)':<32}{frames[name]:>10.2f}")
    print(f"(window figures: median of {rounds} alternating rounds; ratios: program / floor)")
    if a11y is not None:
        print_accessibility(a11y, rounds)
    sys.stdout.flush()
    wayland_section(build, rounds)


def print_accessibility(a11y, rounds):
    print(f"\n{'accessibility':<32}{'no bus':>10}{'off':>10}{'on':>10}{'off/no':>8}{'on/no':>8}")
    for i, (label, unit, *_) in enumerate(WINDOW_FIGURES):
        name = f"{label} ({unit})"
        alone, off, on = a11y["no bus"][i], a11y["off"][i], a11y["on"][i]
        if i == 3:
            print(f"{name:<32}{alone:>10.0f}{off:>10.0f}{on:>10.0f}")
        else:
            print(f"{name:<32}{alone:>10.1f}{off:>10.1f}{on:>10.1f}{off / alone:>7.2f}x"
                  f"{on / alone:>7.2f}x")
    print(f"(the program in alternating rounds: without a session bus, and on a private one "
          f"with the accessibility bus launcher, accessibility off and on; median of {rounds})")


def wayland_section(build, rounds):
    """Measured last, once the other tables are out."""
    missing = wayland_missing()
    if missing:
        print(f"\nwayland: skipped, {missing} (the Wayland figures run under a headless sway)")
        return
    print_wayland(wayland(build, rounds), rounds)


if __name__ == "__main__":
    main()
