#!/usr/bin/env python3
"""What Velta costs while nothing happens, side by side with a bare Qt window.

Each scenario starts the program on a private Xvfb display with a private session bus, an
unlocked keyring and a fresh home, lets it settle, and then counts, for the whole process
(every thread), the context switches (voluntary + involuntary: each is a wake-up or a
preemption) and the CPU time from the scheduler's own nanosecond counters. Measured,
never asserted: the ratios are printed beside their goals.

Usage: bench/idle.py --velta BUILD/app/velta --bare BUILD/bench/bare_window
                     [--seconds 60] [--runs 1] [--only rest,pipewire,wallpaper]
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# The private keyring's password (tests/soak unlocks it with it after locking it).
KEYRING_PASSWORD = "velta-idle"
STYLES = ["deriva", "ondas", "mareas", "niebla", "constelacion", "marmol"]
FPS = 30


def tasks(pid):
    """{tid: (name, (voluntary, involuntary switches), cpu ns)} for every thread of `pid`."""
    out = {}
    base = f"/proc/{pid}/task"
    try:
        tids = os.listdir(base)
    except FileNotFoundError:
        return out
    for tid in tids:
        try:
            with open(f"{base}/{tid}/comm") as f:
                name = f.read().strip()
            voluntary = involuntary = 0
            with open(f"{base}/{tid}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches"):
                        voluntary = int(line.split()[1])
                    elif line.startswith("nonvoluntary_ctxt_switches"):
                        involuntary = int(line.split()[1])
            switches = (voluntary, involuntary)
            with open(f"{base}/{tid}/schedstat") as f:
                cpu = int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            continue
        out[tid] = (name, switches, cpu)
    return out


def measure(pid, seconds):
    """Wake-ups per second (a thread that slept and was woken: a voluntary switch),
    preemptions per second (involuntary switches: the machine's load, not the program's
    doing), % of a core, and the wake-ups per second of each thread name."""
    before = tasks(pid)
    start = time.monotonic()
    time.sleep(seconds)
    after = tasks(pid)
    elapsed = time.monotonic() - start
    wakeups = preempted = cpu = 0
    per_name = {}
    for tid, (name, (v, i), c) in after.items():
        (v0, i0), c0 = (before[tid][1], before[tid][2]) if tid in before else ((0, 0), 0)
        wakeups += v - v0
        preempted += i - i0
        cpu += c - c0
        per_name[name] = per_name.get(name, 0) + (v - v0) / elapsed
    return wakeups / elapsed, 100.0 * cpu / 1e9 / elapsed, per_name, preempted / elapsed


class Session:
    """Xvfb, a session bus, an unlocked keyring and a fresh home; PipeWire on request."""

    def __init__(self, pipewire):
        self.dir = tempfile.mkdtemp(prefix="velta-idle.")
        self.procs = []
        home = os.path.join(self.dir, "home")
        runtime = os.path.join(self.dir, "runtime")
        os.makedirs(home)
        os.makedirs(runtime, mode=0o700)
        env = dict(os.environ)
        for key in ("PIPEWIRE_REMOTE", "PULSE_SERVER", "WAYLAND_DISPLAY", "SESSION_MANAGER"):
            env.pop(key, None)
        env.update(HOME=home, XDG_RUNTIME_DIR=runtime, XDG_CONFIG_HOME=f"{home}/.config",
                   XDG_DATA_HOME=f"{home}/.local/share", XDG_CACHE_HOME=f"{home}/.cache",
                   XDG_STATE_HOME=f"{home}/.local/state", QT_QPA_PLATFORM="xcb")
        rfd, wfd = os.pipe()
        # -noreset: the soak kills and restarts the program; a start that meets the server
        # resetting after its last client left is refused.
        self.spawn(["Xvfb", "-displayfd", str(wfd), "-screen", "0", "1440x900x24", "-nolisten", "tcp", "-noreset"],
                   env, pass_fds=(wfd,))
        os.close(wfd)
        display = b""
        while not display.endswith(b"\n"):
            chunk = os.read(rfd, 16)
            if not chunk:
                raise RuntimeError("Xvfb did not start")
            display += chunk
        os.close(rfd)
        env["DISPLAY"] = ":" + display.decode().strip()
        bus = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"],
                             env=env, capture_output=True, text=True, check=True).stdout.split()
        env["DBUS_SESSION_BUS_ADDRESS"] = bus[0]
        self.pids = [int(bus[1])]
        keyring = subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets", "--daemonize"],
                                 input=KEYRING_PASSWORD, env=env, capture_output=True, text=True)
        for line in keyring.stdout.splitlines():
            if line.startswith("GNOME_KEYRING_PID="):
                self.pids.append(int(line.split("=", 1)[1]))
        if pipewire:
            self.spawn(["pipewire"], env)
            deadline = time.monotonic() + 10
            while not os.path.exists(f"{runtime}/pipewire-0") and time.monotonic() < deadline:
                time.sleep(0.05)
            self.spawn(["wireplumber"], env)
            time.sleep(2)
        self.env = env

    def spawn(self, argv, env, **kw):
        p = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)
        self.procs.append(p)
        return p

    def write_defaults(self, values):
        folder = os.path.join(self.env["XDG_CONFIG_HOME"], "velta")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "defaults.json"), "w") as f:
            json.dump(values, f)

    def close(self, keep_folder=False):
        for p in reversed(self.procs):
            p.terminate()
        for p in self.procs:
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
        for pid in self.pids:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        if not keep_folder:
            shutil.rmtree(self.dir, ignore_errors=True)


def run_program(argv, pipewire, seconds, settle, defaults=None):
    session = Session(pipewire)
    try:
        if defaults:
            session.write_defaults(defaults)
        log = open(os.path.join(session.dir, "program.log"), "w")
        program = subprocess.Popen(argv, env=session.env, stdout=log, stderr=subprocess.STDOUT)
        time.sleep(settle)
        if program.poll() is not None:
            raise RuntimeError(f"{argv[0]} ended early; see its log")
        result = measure(program.pid, seconds)
        program.terminate()
        try:
            program.wait(10)
        except subprocess.TimeoutExpired:
            program.kill()
        return result
    finally:
        session.close()


def median_run(argv, pipewire, args, defaults=None):
    runs = [run_program(argv, pipewire, args.seconds, args.settle, defaults) for _ in range(args.runs)]
    runs.sort(key=lambda r: r[1])
    return runs[len(runs) // 2]


def show_threads(per_name):
    busy = sorted(((v, k) for k, v in per_name.items() if v >= 0.005), reverse=True)
    if busy:
        print("      by thread: " + ", ".join(f"{k} {v:.2f}/s" for v, k in busy[:8]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--velta", required=True)
    ap.add_argument("--bare", required=True)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--settle", type=float, default=8)
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--only", default="rest,pipewire,wallpaper")
    args = ap.parse_args()
    only = set(args.only.split(","))
    with open("/proc/loadavg") as f:
        print(f"load average at the start: {f.read().split()[0]} on {os.cpu_count()} cores; "
              f"{args.runs} run(s) of {args.seconds:g} s, median shown")

    bare = median_run([args.bare], False, args)
    print(f"bare Qt window at rest: {bare[0]:.3f} wake-ups/s, {bare[1]:.4f} % of a core")
    for pipewire, name in ((False, "rest"), (True, "pipewire")):
        if name not in only:
            continue
        w, c, per, pre = median_run([args.velta], pipewire, args)
        label = "with PipeWire" if pipewire else "without PipeWire"
        print(f"velta at rest {label}: {w:.3f} wake-ups/s (goal <= 0.1), {c:.4f} % of a core (goal < 0.01), "
              f"{pre:.3f} preemptions/s; beside the bare window {w - bare[0]:+.3f} wake-ups/s, "
              f"{c - bare[1]:+.4f} % of a core")
        show_threads(per)

    if "wallpaper" in only:
        for style in STYLES:
            w, c, per, pre = median_run([args.velta], False, args,
                                        {"animatedWallpaper": style, "animatedWallpaperActive": True})
            print(f"wallpaper {style}: {c:.1f} % of a core (goal < 10), {w / FPS:.2f} wake-ups per frame "
                  f"at {FPS} fps (goal <= 2), {pre / FPS:.2f} preemptions per frame")
            show_threads(per)
    return 0


if __name__ == "__main__":
    sys.exit(main())
