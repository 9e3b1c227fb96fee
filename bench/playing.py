#!/usr/bin/python3
"""What Velta costs while a track really plays, each scenario beside the bare Qt window
that does the nearest plain work and a bare PipeWire capture that does the tap's analysis.

Every run starts a fresh private session (bench/idle.py's Xvfb, bus, keyring and home)
with a headless PipeWire, a null sink as the default output and a small MPRIS player of
this script's own that plays a track through it with pw-play, so Velta's tap routes the
stream and its spectrum moves the bars. The player asks for 512-frame blocks (as mpv's
default of 960/48000 gives, ~94 wake-ups of the graph a second) and, in other runs, for
2048-frame blocks (pw-play's own default, ~23 a second). The track's synchronised lyrics
wait in the lyrics cache. Scenarios:
  compact  the island left compact, its bars moving;
  page     the island opened on its music page by resting the pointer on it;
  lyrics   the same page showing the lyrics;
  stage    the full-screen lyrics stage, opened from the page's button;
beside a bare Qt window redrawing five bars at 30 frames a second (the first three) or a
bare full-screen Qt window showing a still picture and one moving line of text at 30
frames a second (the stage). Each yardstick runs beside bench/capture_yardstick, a plain
PipeWire client that captures the same sound at the same block size on a real-time
thread and runs one 1024-point KissFFT over each 1024 frames, as the tap does; the two
are measured apart in the same interval. Velta is reported against the bare window, against
the bare window and the capture together, and its tap's thread (PipeWire's data loop,
the program's only real-time thread) against the capture alone. Each round runs every
yardstick and scenario once at each block size, one after the other, so load on the
machine falls on both alike; each ratio is taken within its round.
Counted for the whole program (every thread of it and of its child processes) from the
scheduler's own counters, and separately for the X server, which draws what it is sent.
Measured, never asserted. It runs on the system's python3, whose python3-dbus and
python3-gi the player uses.

Usage: bench/playing.py --velta BUILD/app/velta --bare BUILD/bench/bare_window
                        --capture BUILD/bench/capture_yardstick [--blocks 512,2048]
                        [--seconds 20] [--runs 3] [--only compact,page,lyrics,stage]
                        [--cores 2,3] [--shots FOLDER] [--perf FOLDER] [--against OTHER/velta]
"""

import argparse
import hashlib
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import wave
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import idle  # noqa: E402  (the private session and the counting)

TITLE = "Canción de prueba"
ARTIST = "Banda de prueba"
ALBUM = "Álbum"
LENGTH = 600.0  # seconds: the track outlasts every run
BUS_NAME = "org.mpris.MediaPlayer2.veltabench"
# Against the bare window and the capture together; the tap's thread against the capture.
GOALS = {"compact": 1.25, "page": 1.25, "lyrics": 1.25, "stage": 2.0}
TAP_GOAL = 1.2
YARDSTICK = {"compact": "bars", "page": "bars", "lyrics": "bars", "stage": "stage"}
SINK = "velta-bench-sink"
STAGE_BUTTON = ("595", "120")  # the music page's stage button on a 1440 × 900 screen
RATE = 48000


def lrc_text():
    """A line every 2.5 s of six words with word stamps, so the sung line fills word by word."""
    words = ["una", "línea", "que", "se", "canta", "despacio"]
    out = []
    for i in range(int(LENGTH / 2.5)):
        t = i * 2.5
        stamp = f"[{int(t // 60):02d}:{t % 60:05.2f}]"
        parts = []
        for k, word in enumerate(words):
            wt = t + k * 0.35
            parts.append(f"<{int(wt // 60):02d}:{wt % 60:05.2f}>{word}{i if k == 5 else ''}")
        out.append(stamp + " ".join(parts))
    return "\n".join(out) + "\n"


def cache_lyrics(home_cache):
    key = "|".join([TITLE, ARTIST, ALBUM, str(int(round(LENGTH)))]).lower()
    folder = os.path.join(home_cache, "com.orvid.velta", "lyrics")
    os.makedirs(folder, exist_ok=True)
    name = hashlib.sha256(key.encode()).hexdigest() + ".lrc"
    with open(os.path.join(folder, name), "w") as f:
        f.write(lrc_text())


def write_artwork(path):
    """A 64 × 64 PNG of two colours, so the page has a palette and its accent."""
    size = 64
    rows = b""
    for y in range(size):
        rows += b"\0" + b"".join(
            bytes((200, 40 + y * 2, 90)) if x < size // 2 else bytes((30, 90, 200 - y)) for x in range(size))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
    with open(path, "wb") as f:
        f.write(png)


def write_track(path, seconds):
    """A stereo 48 kHz track of `seconds`: a four-second phrase of a pulsing chord over a
    beat, repeated, so every band of the spectrum moves."""
    import array
    import math
    phrase = array.array("h")
    notes = (110.0, 220.0, 277.2, 329.6, 440.0, 1760.0, 5274.0)
    for n in range(4 * RATE):
        t = n / RATE
        beat = math.exp(-8 * (t % 0.5))
        chord = sum(math.sin(2 * math.pi * f * t) * (0.5 + 0.5 * math.sin(2 * math.pi * (k + 1) * 0.25 * t))
                    for k, f in enumerate(notes)) / len(notes)
        kick = math.sin(2 * math.pi * 55 * t) * beat
        v = int(9000 * chord + 12000 * kick)
        phrase.append(v)
        phrase.append(-v)
    data = phrase.tobytes()
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(RATE)
        for _ in range(int(seconds // 4) + 1):
            w.writeframes(data)


def add_sink(session):
    """A null sink as the only output, so the graph runs as on a desktop with speakers."""
    props = {"factory.name": "support.null-audio-sink", "node.name": SINK, "media.class": "Audio/Sink",
             "audio.position": "FL,FR", "object.linger": "true"}
    spec = "{ " + " ".join(f'{k}="{v}"' for k, v in props.items()) + " }"
    subprocess.run(["pw-cli", "create-node", "adapter", spec], env=session.env, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        nodes = subprocess.run(["pw-cli", "ls", "Node"], env=session.env, capture_output=True, text=True).stdout
        if SINK in nodes:
            break
        time.sleep(0.1)
    subprocess.run(["pw-metadata", "0", "default.configured.audio.sink", '{ "name": "' + SINK + '" }'],
                   env=session.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def run_player(art_url, track, block):
    """An MPRIS player on the session bus that plays one track from when it starts: its own
    child pw-play sounds it through PipeWire, as a player's audio would, asking for blocks
    of `block` frames."""
    # Its stream names this process, as a player's own stream does.
    props = f'{{ application.process.id = "{os.getpid()}" application.name = "Reproductor de prueba" }}'
    sound = subprocess.Popen(["pw-play", "-P", props, f"--latency={block}", track],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    import dbus
    import dbus.service
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib

    DBusGMainLoop(set_as_default=True)
    started = time.monotonic()
    root_if = "org.mpris.MediaPlayer2"
    player_if = "org.mpris.MediaPlayer2.Player"

    class Player(dbus.service.Object):
        def props(self, interface):
            if interface == root_if:
                return {"Identity": "Reproductor de prueba", "DesktopEntry": "veltabench",
                        "CanQuit": False, "CanRaise": False, "HasTrackList": False,
                        "SupportedUriSchemes": dbus.Array([], signature="s"),
                        "SupportedMimeTypes": dbus.Array([], signature="s")}
            position = int((time.monotonic() - started) * 1e6)
            metadata = dbus.Dictionary({
                "mpris:trackid": dbus.ObjectPath("/org/velta/bench/track/1"),
                "xesam:title": TITLE,
                "xesam:artist": dbus.Array([ARTIST], signature="s"),
                "xesam:album": ALBUM,
                "mpris:length": dbus.Int64(int(LENGTH * 1e6)),
            }, signature="sv")
            if art_url:
                metadata["mpris:artUrl"] = art_url
            return {"PlaybackStatus": "Playing", "Metadata": metadata, "Position": dbus.Int64(position),
                    "Rate": 1.0, "Volume": 1.0, "CanPlay": True, "CanPause": True, "CanSeek": True,
                    "CanGoNext": True, "CanGoPrevious": True, "CanControl": True}

        @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss", out_signature="v")
        def Get(self, interface, name):
            return self.props(interface)[name]

        @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="s", out_signature="a{sv}")
        def GetAll(self, interface):
            return self.props(interface)

        @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ssv")
        def Set(self, interface, name, value):
            pass

    bus = dbus.SessionBus()
    name = dbus.service.BusName(BUS_NAME, bus)  # released when collected: held until the end
    Player(bus, "/org/mpris/MediaPlayer2")
    try:
        GLib.MainLoop().run()
    finally:
        sound.terminate()
    del name


def shoot(session, path, scenario):
    raw = path + ".xwd"
    subprocess.run(["xwd", "-root", "-silent", "-out", raw], env=session.env, check=True)
    crop = ["-crop", "420x200+510+0", "+repage"] if scenario in ("bars", "compact", "page", "lyrics") else []
    subprocess.run(["convert", raw, *crop, path], check=True)
    os.remove(raw)


def pointer(env, *steps):
    """xdotool on the session's display; a display gone away makes it hang, so it is bounded."""
    try:
        subprocess.run(["xdotool", *steps], env=env, check=True, timeout=20)
    except (subprocess.TimeoutExpired, subprocess.CalledProcessError) as e:
        raise EndedEarly(f"xdotool {' '.join(steps)}: {e}")


def family(pid):
    """`pid` and its descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def real_time(pid, tid):
    """Whether a thread runs under a real-time policy (FIFO or round robin): PipeWire's
    data thread, where the tap runs, is the program's only one."""
    try:
        with open(f"/proc/{pid}/task/{tid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[38]) in (1, 2)
    except (OSError, IndexError, ValueError):
        return False


def measure(pids, xserver, seconds, apart=()):
    """% of a core of the program (every thread of every process in `pids`), its wake-ups
    per second and by thread name, its % of a core by thread name, and the X server's % of a
    core, over `seconds`, and the % of a core of its real-time threads ("tap"); the processes
    in `apart` (another program measured in the same interval) only as their own % of a
    core, "apart"."""
    def cpu_of(pid):
        try:
            with open(f"/proc/{pid}/schedstat") as f:
                return int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            return 0

    everyone = list(pids) + list(apart)
    before = {p: idle.tasks(p) for p in everyone}
    x0 = sum(cpu_of(f"{xserver}/task/{t}") for t in os.listdir(f"/proc/{xserver}/task"))
    start = time.monotonic()
    time.sleep(seconds)
    after = {p: idle.tasks(p) for p in everyone}
    x1 = sum(cpu_of(f"{xserver}/task/{t}") for t in os.listdir(f"/proc/{xserver}/task"))
    elapsed = time.monotonic() - start
    cpu = wakeups = apart_cpu = tap = 0
    per_name, cpu_by_name = {}, {}
    for p in everyone:
        for tid, (name, (v, _), c) in after[p].items():
            v0, c0 = (before[p][tid][1][0], before[p][tid][2]) if tid in before[p] else (0, 0)
            if p in apart:
                apart_cpu += c - c0
                continue
            wakeups += v - v0
            cpu += c - c0
            per_name[name] = per_name.get(name, 0) + (v - v0) / elapsed
            cpu_by_name[name] = cpu_by_name.get(name, 0) + 100.0 * (c - c0) / 1e9 / elapsed
            if real_time(p, tid):
                tap += c - c0
    return {"cpu": 100.0 * cpu / 1e9 / elapsed, "wakeups": wakeups / elapsed, "threads": per_name,
            "thread_cpu": cpu_by_name, "x": 100.0 * (x1 - x0) / 1e9 / elapsed,
            "apart": 100.0 * apart_cpu / 1e9 / elapsed, "tap": 100.0 * tap / 1e9 / elapsed}


class EndedEarly(RuntimeError):
    pass


def run_scenario(args, scenario, block, shot=None):
    """What one run of `scenario` (or of a yardstick, "bars" or "stage-bare", with the
    capture beside it) costs with the player's blocks of `block` frames; "stage@before" is
    the stage of the build given by --against."""
    scenario, _, before = scenario.partition("@")
    report = result = None
    velta = args.against if before else args.velta
    session = idle.Session(True)
    procs = []
    try:
        env = session.env
        add_sink(session)
        art = os.path.join(session.dir, "art.png")
        write_artwork(art)
        procs.append(subprocess.Popen([sys.executable, os.path.abspath(__file__), "--player", "file://" + art,
                                       args.track, str(block)], env=env, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL))
        capture = None
        if scenario in ("bars", "stage-bare"):
            argv = [args.bare, "--bars" if scenario == "bars" else "--stage"]
        else:
            argv = [velta]
            # No lyrics service: the cache answers, and nothing leaves the machine.
            session.write_defaults({"lyrics.serviceURL": "http://127.0.0.1:9/"})
            if scenario in ("lyrics", "stage"):
                cache_lyrics(env["XDG_CACHE_HOME"])
        pointer(env, "mousemove", "720", "450")
        log = open(os.path.join(session.dir, "program.log"), "w")
        if args.cores:
            argv = ["taskset", "-c", args.cores] + argv
        program = subprocess.Popen(argv, env=env, stdout=log, stderr=subprocess.STDOUT)
        procs.append(program)
        if scenario in ("bars", "stage-bare"):
            report = os.path.join(session.dir, "capture.txt")
            capture_argv = [args.capture, SINK, "--report", report]
            if args.cores:
                capture_argv = ["taskset", "-c", args.cores] + capture_argv
            capture = subprocess.Popen(capture_argv, env=env, stdout=log, stderr=subprocess.STDOUT)
            procs.append(capture)
        time.sleep(args.settle)
        if scenario in ("page", "lyrics", "stage"):
            # Resting on the island opens it on the music page.
            pointer(env, "mousemove", "720", "10")
            time.sleep(2)
        if scenario == "stage":
            # The page's stage button, then the pointer rests out of the way.
            pointer(env, "mousemove", *STAGE_BUTTON, "click", "1")
            time.sleep(1.5)
            pointer(env, "mousemove", "1430", "890")
            time.sleep(3)
        if program.poll() is not None:
            log.close()
            with open(os.path.join(session.dir, "program.log")) as f:
                tail = f.read()[-600:]
            raise EndedEarly(f"{argv[0]} ended early:\n{tail}")
        if shot:
            shoot(session, shot, scenario)
        if args.perf:
            subprocess.run(["perf", "record", "-q", "-F", "1000", "--call-graph", "dwarf,16384", "-p", str(program.pid),
                            "-o", os.path.join(args.perf, f"{scenario}{'-before' if before else ''}.data"), "--", "sleep", str(args.seconds)],
                           check=True)
        result = measure(family(program.pid), session.procs[0].pid, args.seconds,
                         family(capture.pid) if capture else ())
        if program.poll() is not None or (capture and capture.poll() is not None):
            raise EndedEarly(f"{argv[0]} or the capture ended while measured")
        if shot:
            shoot(session, shot.replace(".png", "-later.png"), scenario)
    finally:
        for p in reversed(procs):
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        # The capture writes the blocks it saw as it ends.
        if result and report and os.path.exists(report):
            with open(report) as f:
                words = f.read().split()
            result["block"] = int(words[words.index("frames") + 1])
        session.close()
    return result


def spread(values):
    return f"{min(values):.2f} / {statistics.median(values):.2f} / {max(values):.2f}"


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--player":
        run_player(sys.argv[2], sys.argv[3], int(sys.argv[4]))
        return 0
    ap = argparse.ArgumentParser()
    ap.add_argument("--velta", required=True)
    ap.add_argument("--bare", required=True)
    ap.add_argument("--capture", required=True, help="bench/capture_yardstick")
    ap.add_argument("--blocks", default="512,2048", help="the player's block sizes in frames")
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--settle", type=float, default=8)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--only", default="compact,page,lyrics,stage")
    ap.add_argument("--cores", help="run the measured program pinned to these cores (taskset -c)")
    ap.add_argument("--shots", help="a folder for a screenshot of each scenario at the start and end of its first run")
    ap.add_argument("--perf", help="a folder for a perf profile of each scenario, taken before it is measured")
    ap.add_argument("--against", help="another build of velta whose scenarios run too, each after this build's, "
                                      "for a before/after within one run")
    args = ap.parse_args()
    for folder in (args.perf, args.shots):
        if folder:
            os.makedirs(folder, exist_ok=True)
    scenarios = [s for s in ("compact", "page", "lyrics", "stage") if s in args.only.split(",")]
    order = []
    for s in scenarios:
        yard = "bars" if YARDSTICK[s] == "bars" else "stage-bare"
        if yard not in order:
            order.append(yard)
        order.append(s)
        if args.against:
            order.append(s + "@before")
    blocks = [int(b) for b in args.blocks.split(",")]
    with tempfile.TemporaryDirectory(prefix="velta-playing.") as scratch:
        args.track = os.path.join(scratch, "track.wav")
        write_track(args.track, args.settle + args.seconds + 30)
        with open("/proc/loadavg") as f:
            print(f"load average at the start: {f.read().split()[0]} on {os.cpu_count()} cores"
                  f"{'; pinned to cores ' + args.cores if args.cores else ''}; {args.runs} round(s) of "
                  f"{args.seconds:g} s per program, at blocks of {', '.join(map(str, blocks))} frames, "
                  f"in the order {', '.join(order)}")
        runs = {(b, s): [] for b in blocks for s in order}
        loads = []
        for r in range(args.runs):
            for b in blocks:
                for s in order:
                    shot = args.shots and r == 0 and os.path.join(args.shots, f"{s.replace('@', '-')}-{b}.png")
                    for attempt in range(3):
                        try:
                            runs[(b, s)].append(run_scenario(args, s, b, shot))
                            break
                        except EndedEarly as e:
                            # A session of its own can lose its display on a busy machine: again.
                            print(f"  round {r + 1} {b} {s}: {e}; run again", flush=True)
                    else:
                        raise RuntimeError(f"{s} ended early three times")
                    m = runs[(b, s)][-1]
                    with open("/proc/loadavg") as f:
                        load = float(f.read().split()[0])
                    loads.append(load)
                    beside = (f", capture {m['apart']:.2f} % at {m.get('block', '?')}-frame blocks"
                              if s in ("bars", "stage-bare") else
                              f", tap thread {m['tap']:.2f} %")
                    print(f"  round {r + 1} {b} {s}: {m['cpu']:.2f} % of a core{beside}, X server {m['x']:.2f} %, "
                          f"{m['wakeups']:.0f} wake-ups/s; load {load:.1f}", flush=True)
    labels = {"bars": "bare Qt window redrawing five bars at 30 fps",
              "stage-bare": "bare full-screen Qt window, still picture and one moving line of text at 30 fps",
              "compact": "compact island with its bars", "page": "open music page, title and bars",
              "lyrics": "open music page with synced lyrics", "stage": "full-screen lyrics stage"}
    print(f"load average during the runs: {min(loads):.1f} / {statistics.median(loads):.1f} / {max(loads):.1f} "
          f"on {os.cpu_count()} cores")
    print("% of a core (min / median / max); ratios within each round, program alone and with the X server")
    for b in blocks:
        print(f"player's blocks of {b} frames:")
        for s in order:
            base, _, before = s.partition("@")
            ms = runs[(b, s)]
            cpu = [m["cpu"] for m in ms]
            x = [m["x"] for m in ms]
            line = f"  {labels[base]}{' (--against)' if before else ''}: {spread(cpu)} %, X server {spread(x)} %"
            if base in ("bars", "stage-bare"):
                seen = sorted({m.get("block", 0) for m in ms})
                line += (f"; the capture beside it {spread([m['apart'] for m in ms])} % "
                         f"(blocks of {', '.join(map(str, seen))} frames seen)")
            print(line)
            if base in GOALS:
                yard = runs[(b, "bars" if YARDSTICK[base] == "bars" else "stage-bare")]
                bare = [m["cpu"] / y["cpu"] for m, y in zip(ms, yard)]
                both = [m["cpu"] / (y["cpu"] + y["apart"]) for m, y in zip(ms, yard)]
                with_x = [(m["cpu"] + m["x"]) / (y["cpu"] + y["apart"] + y["x"]) for m, y in zip(ms, yard)]
                tap = [m["tap"] / y["apart"] for m, y in zip(ms, yard) if y["apart"] > 0]
                verdict = "within" if statistics.median(both) <= GOALS[base] else "OVER"
                print(f"    {spread(bare)}× the bare window; {spread(both)}× bare window + capture "
                      f"(goal <= {GOALS[base]}: {verdict}), with the X server {spread(with_x)}×")
                if tap:
                    verdict = "within" if statistics.median(tap) <= TAP_GOAL else "OVER"
                    print(f"    tap thread {spread([m['tap'] for m in ms])} % = "
                          f"{spread(tap)}× the capture alone (goal <= {TAP_GOAL}: {verdict})")
            threads = {}
            for m in ms:
                for k, v in m["threads"].items():
                    threads[k] = threads.get(k, 0) + v / len(ms)
            idle.show_threads(threads)
    return 0


if __name__ == "__main__":
    sys.exit(main())
