#!/usr/bin/python3
"""What Velta costs while a track really plays, each scenario beside the bare Qt window
that does the nearest plain work.

Every run starts a fresh private session (bench/idle.py's Xvfb, bus, keyring and home)
with a headless PipeWire, a null sink as the default output and a small MPRIS player of
this script's own that plays a track through it with pw-play, so Velta's tap routes the
stream and its spectrum moves the bars. The track's synchronised lyrics wait in the
lyrics cache. Scenarios:
  compact  the island left compact, its bars moving;
  page     the island opened on its music page by resting the pointer on it;
  lyrics   the same page showing the lyrics;
  stage    the full-screen lyrics stage, opened from the page's button;
beside a bare Qt window redrawing five bars at 30 frames a second (the first three) or a
bare full-screen Qt window showing a still picture and one moving line of text at 30
frames a second (the stage). Each round runs every yardstick and scenario once, one after
the other, so load on the machine falls on both alike; each ratio is taken within its round.
Counted for the whole program (every thread of it and of its child processes) from the
scheduler's own counters, and separately for the X server, which draws what it is sent.
Measured, never asserted. It runs on the system's python3, whose python3-dbus and
python3-gi the player uses.

Usage: bench/playing.py --velta BUILD/app/velta --bare BUILD/bench/bare_window
                        [--seconds 20] [--runs 3] [--only compact,page,lyrics,stage]
                        [--cores 2,3] [--shots FOLDER] [--perf FOLDER]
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
GOALS = {"compact": 1.3, "page": 1.3, "lyrics": 1.3, "stage": 2.0}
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


def run_player(art_url, track):
    """An MPRIS player on the session bus that plays one track from when it starts: its own
    child pw-play sounds it through PipeWire, as a player's audio would."""
    # Its stream names this process, as a player's own stream does.
    props = f'{{ application.process.id = "{os.getpid()}" application.name = "Reproductor de prueba" }}'
    sound = subprocess.Popen(["pw-play", "-P", props, track], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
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


def measure(pids, xserver, seconds):
    """% of a core of the program (every thread of every process in `pids`), its wake-ups
    per second and by thread name, and the X server's % of a core, over `seconds`."""
    def cpu_of(pid):
        try:
            with open(f"/proc/{pid}/schedstat") as f:
                return int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            return 0

    before = {p: idle.tasks(p) for p in pids}
    x0 = sum(cpu_of(f"{xserver}/task/{t}") for t in os.listdir(f"/proc/{xserver}/task"))
    start = time.monotonic()
    time.sleep(seconds)
    after = {p: idle.tasks(p) for p in pids}
    x1 = sum(cpu_of(f"{xserver}/task/{t}") for t in os.listdir(f"/proc/{xserver}/task"))
    elapsed = time.monotonic() - start
    cpu = wakeups = 0
    per_name = {}
    for p in pids:
        for tid, (name, (v, _), c) in after[p].items():
            v0, c0 = (before[p][tid][1][0], before[p][tid][2]) if tid in before[p] else (0, 0)
            wakeups += v - v0
            cpu += c - c0
            per_name[name] = per_name.get(name, 0) + (v - v0) / elapsed
    return {"cpu": 100.0 * cpu / 1e9 / elapsed, "wakeups": wakeups / elapsed, "threads": per_name,
            "x": 100.0 * (x1 - x0) / 1e9 / elapsed}


class EndedEarly(RuntimeError):
    pass


def run_scenario(args, scenario, shot=None):
    """What one run of `scenario` (or of a yardstick, "bars" or "stage") costs."""
    session = idle.Session(True)
    procs = []
    try:
        env = session.env
        add_sink(session)
        art = os.path.join(session.dir, "art.png")
        write_artwork(art)
        procs.append(subprocess.Popen([sys.executable, os.path.abspath(__file__), "--player", "file://" + art,
                                       args.track], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        if scenario in ("bars", "stage-bare"):
            argv = [args.bare, "--bars" if scenario == "bars" else "--stage"]
        else:
            argv = [args.velta]
            # No lyrics service: the cache answers, and nothing leaves the machine.
            session.write_defaults({"lyrics.serviceURL": "http://127.0.0.1:9/"})
            if scenario in ("lyrics", "stage"):
                cache_lyrics(env["XDG_CACHE_HOME"])
        subprocess.run(["xdotool", "mousemove", "720", "450"], env=env, check=True)
        log = open(os.path.join(session.dir, "program.log"), "w")
        if args.cores:
            argv = ["taskset", "-c", args.cores] + argv
        program = subprocess.Popen(argv, env=env, stdout=log, stderr=subprocess.STDOUT)
        procs.append(program)
        time.sleep(args.settle)
        if scenario in ("page", "lyrics", "stage"):
            # Resting on the island opens it on the music page.
            subprocess.run(["xdotool", "mousemove", "720", "10"], env=env, check=True)
            time.sleep(2)
        if scenario == "stage":
            # The page's stage button, then the pointer rests out of the way.
            subprocess.run(["xdotool", "mousemove", *STAGE_BUTTON, "click", "1"], env=env, check=True)
            time.sleep(1.5)
            subprocess.run(["xdotool", "mousemove", "1430", "890"], env=env, check=True)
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
                            "-o", os.path.join(args.perf, f"{scenario}.data"), "--", "sleep", str(args.seconds)],
                           check=True)
        result = measure(family(program.pid), session.procs[0].pid, args.seconds)
        if program.poll() is not None:
            raise EndedEarly(f"{argv[0]} ended while measured")
        if shot:
            shoot(session, shot.replace(".png", "-later.png"), scenario)
        return result
    finally:
        for p in reversed(procs):
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        session.close()


def spread(values):
    return f"{min(values):.2f} / {statistics.median(values):.2f} / {max(values):.2f}"


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--player":
        run_player(sys.argv[2], sys.argv[3])
        return 0
    ap = argparse.ArgumentParser()
    ap.add_argument("--velta", required=True)
    ap.add_argument("--bare", required=True)
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--settle", type=float, default=8)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--only", default="compact,page,lyrics,stage")
    ap.add_argument("--cores", help="run the measured program pinned to these cores (taskset -c)")
    ap.add_argument("--shots", help="a folder for a screenshot of each scenario at the start and end of its first run")
    ap.add_argument("--perf", help="a folder for a perf profile of each scenario, taken before it is measured")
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
    with tempfile.TemporaryDirectory(prefix="velta-playing.") as scratch:
        args.track = os.path.join(scratch, "track.wav")
        write_track(args.track, args.settle + args.seconds + 30)
        with open("/proc/loadavg") as f:
            print(f"load average at the start: {f.read().split()[0]} on {os.cpu_count()} cores"
                  f"{'; pinned to cores ' + args.cores if args.cores else ''}; {args.runs} round(s) of "
                  f"{args.seconds:g} s per program, in the order {', '.join(order)}")
        runs = {s: [] for s in order}
        for r in range(args.runs):
            for s in order:
                shot = args.shots and r == 0 and os.path.join(args.shots, f"{s}.png")
                try:
                    runs[s].append(run_scenario(args, s, shot))
                except EndedEarly as e:
                    # A session of its own can lose its display on a busy machine: once more.
                    print(f"  round {r + 1} {s}: {e}; run again", flush=True)
                    runs[s].append(run_scenario(args, s, shot))
                m = runs[s][-1]
                print(f"  round {r + 1} {s}: {m['cpu']:.2f} % of a core, X server {m['x']:.2f} %, "
                      f"{m['wakeups']:.0f} wake-ups/s", flush=True)
    labels = {"bars": "bare Qt window redrawing five bars at 30 fps",
              "stage-bare": "bare full-screen Qt window, still picture and one moving line of text at 30 fps",
              "compact": "compact island with its bars", "page": "open music page, title and bars",
              "lyrics": "open music page with synced lyrics", "stage": "full-screen lyrics stage"}
    print("% of a core (min / median / max); ratios within each round, program alone and with the X server")
    for s in order:
        cpu = [m["cpu"] for m in runs[s]]
        x = [m["x"] for m in runs[s]]
        line = f"{labels[s]}: {spread(cpu)} %, X server {spread(x)} %"
        if s in GOALS:
            yard = runs["bars" if YARDSTICK[s] == "bars" else "stage-bare"]
            ratio = [m["cpu"] / y["cpu"] for m, y in zip(runs[s], yard)]
            with_x = [(m["cpu"] + m["x"]) / (y["cpu"] + y["x"]) for m, y in zip(runs[s], yard)]
            verdict = "within" if statistics.median(ratio) <= GOALS[s] else "OVER"
            line += (f"; {spread(ratio)}× its yardstick (goal <= {GOALS[s]}: {verdict}), "
                     f"with the X server {spread(with_x)}×")
        print(line)
        threads = {}
        for m in runs[s]:
            for k, v in m["threads"].items():
                threads[k] = threads.get(k, 0) + v / len(runs[s])
        idle.show_threads(threads)
    return 0


if __name__ == "__main__":
    sys.exit(main())
