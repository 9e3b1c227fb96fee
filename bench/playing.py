#!/usr/bin/python3
"""What Velta costs while a track plays, side by side with a bare Qt window redrawing five
bars at 30 frames a second.

Each scenario runs the program on a private Xvfb display, session bus, keyring and home
(bench/idle.py's session) with a small MPRIS player of this script's own on that bus,
playing a track whose synchronised lyrics wait in the lyrics cache. The island is left
compact, or opened on its music page by resting the pointer on it; the page shows the
title and the bars, or the lyrics. Counted like idle.py: every thread's wake-ups
(voluntary switches), preemptions and scheduler CPU time. Measured, never asserted.
It runs on the system's python3, whose python3-dbus and python3-gi the player uses.

Usage: bench/playing.py --velta BUILD/app/velta --bare BUILD/bench/bare_window
                        [--seconds 30] [--runs 3] [--only compact,page,lyrics]
                        [--shots FOLDER] [--perf FOLDER]
"""

import argparse
import hashlib
import os
import struct
import subprocess
import sys
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import idle  # noqa: E402  (the private session and the counting)

TITLE = "Canción de prueba"
ARTIST = "Banda de prueba"
ALBUM = "Álbum"
LENGTH = 600.0  # seconds: the track outlasts every run
BUS_NAME = "org.mpris.MediaPlayer2.veltabench"
GOALS = {"compact": 1.1, "page": 1.3, "lyrics": 1.3}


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


def run_player(art_url):
    """An MPRIS player on the session bus that plays one track from when it starts."""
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
    GLib.MainLoop().run()
    del name


def shoot(session, path):
    raw = path + ".xwd"
    subprocess.run(["xwd", "-root", "-silent", "-out", raw], env=session.env, check=True)
    subprocess.run(["convert", raw, "-crop", "420x200+510+0", "+repage", path], check=True)
    os.remove(raw)


def run_scenario(args, scenario, shot=None):
    """(wake-ups/s, % of a core, wake-ups by thread, preemptions/s) of one run."""
    session = idle.Session(False)
    procs = []
    try:
        env = session.env
        if scenario == "bare":
            argv = [args.bare, "--bars"]
        else:
            argv = [args.velta]
            # No lyrics service: the cache answers, and nothing leaves the machine.
            session.write_defaults({"lyrics.serviceURL": "http://127.0.0.1:9/"})
            if scenario == "lyrics":
                cache_lyrics(env["XDG_CACHE_HOME"])
            art = os.path.join(session.dir, "art.png")
            write_artwork(art)
            procs.append(subprocess.Popen([sys.executable, os.path.abspath(__file__), "--player", "file://" + art],
                                          env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        subprocess.run(["xdotool", "mousemove", "720", "450"], env=env, check=True)
        log = open(os.path.join(session.dir, "program.log"), "w")
        program = subprocess.Popen(argv, env=env, stdout=log, stderr=subprocess.STDOUT)
        procs.append(program)
        time.sleep(args.settle)
        if scenario in ("page", "lyrics"):
            # Resting on the island opens it on the music page.
            subprocess.run(["xdotool", "mousemove", "720", "10"], env=env, check=True)
            time.sleep(2)
        if program.poll() is not None:
            raise RuntimeError(f"{argv[0]} ended early")
        if shot:
            shoot(session, shot)
        if args.perf:
            subprocess.run(["perf", "record", "-q", "-F", "1000", "--call-graph", "dwarf,16384", "-p", str(program.pid),
                            "-o", os.path.join(args.perf, f"{scenario}.data"), "--", "sleep", str(args.seconds)],
                           check=True)
        result = idle.measure(program.pid, args.seconds)
        if shot:
            shoot(session, shot.replace(".png", "-later.png"))
        return result
    finally:
        for p in reversed(procs):
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        session.close()


def median(args, scenario):
    runs = [run_scenario(args, scenario, args.shots and i == 0 and os.path.join(args.shots, f"{scenario}.png"))
            for i in range(args.runs)]
    runs.sort(key=lambda r: r[1])
    return runs[len(runs) // 2], [r[1] for r in runs]


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--player":
        run_player(sys.argv[2])
        return 0
    ap = argparse.ArgumentParser()
    ap.add_argument("--velta", required=True)
    ap.add_argument("--bare", required=True)
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--settle", type=float, default=8)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--only", default="compact,page,lyrics")
    ap.add_argument("--shots", help="a folder for a screenshot of each scenario at the start and end of its first run")
    ap.add_argument("--perf", help="a folder for a perf profile of each scenario, taken before it is measured")
    args = ap.parse_args()
    if args.perf:
        os.makedirs(args.perf, exist_ok=True)
    if args.shots:
        os.makedirs(args.shots, exist_ok=True)
    with open("/proc/loadavg") as f:
        print(f"load average at the start: {f.read().split()[0]} on {os.cpu_count()} cores; "
              f"{args.runs} run(s) of {args.seconds:g} s each, median by CPU shown")
    (bw, bc, bper, bpre), bruns = median(args, "bare")
    print(f"bare Qt window redrawing five bars at 30 fps: {bc:.2f} % of a core, {bw:.1f} wake-ups/s, "
          f"{bpre:.1f} preemptions/s (runs: {', '.join(f'{c:.2f}' for c in bruns)})")
    idle.show_threads(bper)
    labels = {"compact": "compact island with its bars", "page": "open music page, title and bars",
              "lyrics": "open music page with synced lyrics"}
    for scenario in ("compact", "page", "lyrics"):
        if scenario not in args.only.split(","):
            continue
        (w, c, per, pre), cruns = median(args, scenario)
        print(f"{labels[scenario]}: {c:.2f} % of a core = {c / bc:.2f}× the bare window (goal <= "
              f"{GOALS[scenario]}), {w:.1f} wake-ups/s = {w / bw:.2f}×, {pre:.1f} preemptions/s "
              f"(runs: {', '.join(f'{x:.2f}' for x in cruns)})")
        idle.show_threads(per)
    return 0


if __name__ == "__main__":
    sys.exit(main())
