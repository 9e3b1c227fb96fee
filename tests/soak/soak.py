#!/usr/bin/python3
"""A soak of the real program: Velta runs in a private session (Xvfb, session bus,
unlocked keyring, a headless PipeWire where it is installed) while a seeded random
schedule throws at it what a desktop does: copies of text and pictures, files dropped
on the notch, downloads that finish or are cancelled, calendar files, the pointer over
the island and clicks on it, the shortcut's toggle, the settings window, PipeWire
restarts, players coming and going, transfers from the sending tool (some cancelled),
keyring locks and unlocks, the pages' controls (timer presets, the voice note's record
button, history rows), and kills (SIGTERM and SIGKILL) followed by a new start.

After each kill and at the end it checks: no sanitizer report, no main-thread stall
that the machine's load does not explain, a SIGTERM that quits in time, every file the
shelf held and every copy the sealed history held before the kill still there after the
new start, and no process of ours left at the end. The same seed replays the same
schedule.

Usage: tests/soak/soak.py --build build/dev [--minutes 3] [--seed N] [--keep]
Exit status: 0 clean, 1 a check failed, 2 the session could not be set up.
"""

import argparse
import base64
import hashlib
import json
import os
import random
import re
import select
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "bench"))
import idle  # noqa: E402  (the private session)

SCREEN_W = 1440
NOTCH_X = SCREEN_W // 2
# How long a SIGTERM may take before it counts as a hang (a dev build with sanitizers on
# a loaded machine; a real hang never ends).
# The open island's tabs (music, shelf, history, voice notes, timer), on a 1440 × 900 screen.
TABS = [643, 682, 720, 758, 796]
TAB_Y = 157
QUIT_LIMIT = 30
START_LIMIT = 120
SANITIZER = re.compile(r"AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|runtime error:")
STALL = re.compile(r"event loop has not turned for (\d+) ms(?: \(the process's threads waited (\d+) ms for a CPU)?")
CLIP_SERVICE = "com.orvid.velta.clipboard"
PORTAL_SERVICE = "com.orvid.velta.portal"
PORT = re.compile(r"listening(?: unpublished)? on port (\d+)")


def wait_for(condition, seconds, step=0.1):
    """Polls `condition` until it holds or `seconds` pass; returns its last value."""
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)


class Soak:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.build = os.path.abspath(args.build)
        self.velta = os.path.join(self.build, "app", "velta")
        self.drag_source = os.path.join(self.build, "tests", "x11", "drag_source")
        self.velta_send = os.path.join(self.build, "kit", "tools", "velta-send")
        self.secret_probe = os.path.join(self.build, "tests", "app", "secret_probe")
        self.session = idle.Session(pipewire=bool(args.pipewire))
        self.env = dict(self.session.env)
        # Reports go to the program's log; a leak report at exit counts too.
        self.env["ASAN_OPTIONS"] = "detect_leaks=1:abort_on_error=0:halt_on_error=1"
        self.env["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1"
        self.home = self.env["HOME"]
        self.data = self.env["XDG_DATA_HOME"]
        self.downloads = os.path.join(self.home, "Downloads")
        self.calendars = os.path.join(self.data, "velta", "calendars")
        self.files = os.path.join(self.session.dir, "files")
        for folder in (self.downloads, self.calendars, self.files):
            os.makedirs(folder, exist_ok=True)
        # Where the history and the settings (the shelf) are kept: small filesystems of
        # their own when this machine lets us mount them, so the disk can run out.
        self.small_disks = []
        for folder in (os.path.join(self.data, "Velta"), os.path.join(self.env["XDG_CONFIG_HOME"], "velta")):
            os.makedirs(folder, exist_ok=True)
            if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m,mode=0700", "tmpfs", folder],
                              capture_output=True).returncode == 0:
                self.small_disks.append(folder)
        # Nothing leaves the machine: no lyrics service.
        self.session.write_defaults({"lyrics.serviceURL": "http://127.0.0.1:9/"})
        # A sender paired in advance: the receiver's key in the keyring, the sender's copy
        # in a file of its own.
        key = os.urandom(32)
        subprocess.run([self.secret_probe, "write", PORTAL_SERVICE, "transfer-key", key.hex()], env=self.env,
                       capture_output=True, timeout=60)
        self.key_file = os.path.join(self.session.dir, "clave")
        with open(os.open(self.key_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(base64.b64encode(key).decode() + "\n")
        self.port = None
        self.sent = {}  # name: sha256 of every file a transfer sent
        self.answered = set()  # names whose sender was told they arrived
        self.player_proc = None
        self.keyring_locked = False
        self.in_flight = []  # (name, sender) of transfers left running
        self.art = os.path.join(self.session.dir, "portada.png")
        subprocess.run(["convert", "-size", "64x64", "gradient:red-blue", self.art], capture_output=True)
        self.disk_full = False
        self.damaged = set()
        self.program = None
        self.runs = 0
        self.log_path = None
        self.failures = []
        self.counts = {}
        self.copied = 0
        self.helpers = []

    # --- the program -------------------------------------------------------------------

    def start(self):
        self.runs += 1
        self.log_path = os.path.join(self.session.dir, f"velta-{self.runs}.log")
        log = open(self.log_path, "w")
        self.program = subprocess.Popen([self.velta], env=self.env, stdout=log, stderr=subprocess.STDOUT,
                                        start_new_session=True)
        log.close()
        up = wait_for(lambda: self.program.poll() is not None or self.windows(), START_LIMIT, 0.25)
        if self.program.poll() is not None or not up:
            self.fail(f"start {self.runs}: no window within {START_LIMIT} s (exit {self.program.poll()})")
            return False
        # The island's first drawing and the history's first read settle before the schedule.
        time.sleep(1.5)
        self.port = None
        found = wait_for(lambda: PORT.search(open(self.log_path, errors="replace").read()), 30, 0.25)
        if found:
            self.port = int(found.group(1))
        return True

    def windows(self):
        out = subprocess.run(["xdotool", "search", "--pid", str(self.program.pid), "--onlyvisible", "."],
                             env=self.env, capture_output=True, text=True)
        return out.stdout.split()

    def stop(self, how):
        """Ends the program with SIGTERM or SIGKILL; False when a SIGTERM did not quit in time."""
        sig = signal.SIGTERM if how == "term" else signal.SIGKILL
        started = time.monotonic()
        self.program.send_signal(sig)
        try:
            code = self.program.wait(QUIT_LIMIT)
        except subprocess.TimeoutExpired:
            self.fail(f"run {self.runs}: SIGTERM did not quit within {QUIT_LIMIT} s")
            self.program.kill()
            self.program.wait()
            return False
        took = time.monotonic() - started
        if how == "term" and code != 0:
            self.fail(f"run {self.runs}: exit status {code} after SIGTERM")
        self.note(f"{how} after run {self.runs}: ended in {took:.1f} s")
        return True

    # --- what is on disk ---------------------------------------------------------------

    def defaults(self, again=True):
        path = os.path.join(self.env["XDG_CONFIG_HOME"], "velta", "defaults.json")
        try:
            with open(path) as f:
                return json.load(f)
        except OSError:
            return {}
        except ValueError as error:
            if again:
                # Read a second time a moment later: what stays damaged was left so.
                time.sleep(1)
                return self.defaults(again=False)
            # Written whole or not at all, whatever the disk says.
            if path not in self.damaged:
                self.damaged.add(path)
                self.fail(f"run {self.runs}: the settings file on disk is damaged: {error}")
            return {}

    def shelf(self):
        """The paths the shelf keeps on disk."""
        paths = set()
        for value in self.defaults().get("shelf.bookmarks", []) or []:
            raw = value.get("$data") if isinstance(value, dict) else value
            if isinstance(raw, str):
                try:
                    paths.add(base64.b64decode(raw).decode("utf-8", "replace"))
                except ValueError:
                    paths.add(raw)
        return paths

    def history(self):
        """The texts of the sealed history on disk, or None when it cannot be opened here."""
        try:
            from cryptography.hazmat.primitives.ciphers.aead import AESGCM
        except ImportError:
            return None
        if self.keyring_locked:
            return None  # reading the key would wait on the unlock prompt
        path = os.path.join(self.data, "Velta", "clipboard.sealed")
        if not os.path.exists(path) or not os.path.exists(self.secret_probe):
            return set()
        out = subprocess.run([self.secret_probe, "read", CLIP_SERVICE, "key"], env=self.env,
                             capture_output=True, text=True, timeout=60).stdout.strip()
        if not out.startswith("found:"):
            return None
        with open(path, "rb") as f:
            box = f.read()
        try:
            plain = AESGCM(bytes.fromhex(out[6:])).decrypt(box[:12], box[12:], None)
        except Exception as error:  # noqa: BLE001  (any failure to open is a finding)
            self.fail(f"run {self.runs}: the sealed history does not open: {error!r}")
            return set()
        texts = set()
        for entry in json.loads(plain):
            text = entry.get("content", {}).get("text", {}).get("_0")
            if text is not None:
                texts.add(text)
        return texts

    # --- the schedule ------------------------------------------------------------------

    def xdotool(self, *args):
        subprocess.run(["xdotool", *map(str, args)], env=self.env, capture_output=True, timeout=30)

    def copy_text(self):
        self.copied += 1
        size = self.rng.choice([8, 40, 300, 5000, 200_000])
        marker = f"soak {self.args.seed} copia {self.copied} "
        text = marker + "".join(self.rng.choice("abcdefghij ñáé\n") for _ in range(size))
        helper = subprocess.Popen(["xclip", "-selection", "clipboard", "-i"], env=self.env, stdin=subprocess.PIPE,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        helper.communicate(text.encode(), timeout=30)

    def copy_image(self):
        path = os.path.join(self.files, "copia.png")
        photo = os.path.join(HERE, "..", "fixtures", "faces", "astronaut.jpg")
        subprocess.run(["convert", photo, "-resize", f"{self.rng.randint(16, 400)}x", path], capture_output=True)
        subprocess.run(["xclip", "-selection", "clipboard", "-t", "image/png", "-i", path], env=self.env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)

    def hover_and_click(self):
        self.xdotool("mousemove", NOTCH_X + self.rng.randint(-60, 60), self.rng.randint(2, 20))
        time.sleep(self.rng.uniform(0.3, 1.2))
        for _ in range(self.rng.randint(0, 3)):
            self.xdotool("mousemove", NOTCH_X + self.rng.randint(-150, 150), self.rng.randint(10, 170))
            self.xdotool("click", 1)
            time.sleep(self.rng.uniform(0.1, 0.5))
        self.xdotool("mousemove", self.rng.randint(100, 1300), self.rng.randint(400, 880))

    def page(self):
        """Opens the island on one of its pages (music, shelf, history, voice notes,
        timer) and presses what is there: a preset, the record button, a row, a track
        button."""
        self.xdotool("mousemove", NOTCH_X, 8)
        time.sleep(self.rng.uniform(0.4, 1.0))
        self.xdotool("mousemove", TABS[self.rng.randrange(len(TABS))], TAB_Y)
        self.xdotool("click", 1)
        time.sleep(self.rng.uniform(0.2, 0.6))
        if self.args.shots:
            subprocess.run(["import", "-window", "root", "-crop", "700x300+370+0",
                            os.path.join(self.args.shots, f"page-{self.runs}-{self.counts.get('page', 0)}.png")],
                           env=self.env, capture_output=True)
        for _ in range(self.rng.randint(1, 4)):
            self.xdotool("mousemove", NOTCH_X + self.rng.randint(-150, 150), self.rng.randint(35, 140))
            self.xdotool("click", 1)
            time.sleep(self.rng.uniform(0.2, 2.0))
        self.xdotool("mousemove", self.rng.randint(100, 1300), self.rng.randint(400, 880))

    def toggle(self):
        subprocess.run([self.velta, "--alternar"], env=self.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)

    def settings_window(self):
        # A second start hands the request to the running copy and ends.
        subprocess.run([self.velta], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        time.sleep(self.rng.uniform(0.5, 2))
        found = subprocess.run(["xdotool", "search", "--name", "Ajustes"], env=self.env, capture_output=True,
                               text=True).stdout.split()
        for window in found:
            self.xdotool("windowclose", window)

    def download(self):
        name = f"descarga-{self.rng.randrange(10**6)}.bin"
        partial = os.path.join(self.downloads, name + ".part")
        with open(partial, "wb") as f:
            for _ in range(self.rng.randint(1, 6)):
                f.write(os.urandom(self.rng.choice([1024, 65536, 1 << 20])))
                f.flush()
                time.sleep(self.rng.uniform(0.05, 0.4))
        if self.rng.random() < 0.2:
            os.remove(partial)
        else:
            os.rename(partial, os.path.join(self.downloads, name))

    def calendar_file(self):
        start = time.gmtime(time.time() + self.rng.randint(-600, 3600))
        stamp = time.strftime("%Y%m%dT%H%M%SZ", start)
        text = ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//soak//ES\r\nBEGIN:VEVENT\r\n"
                f"UID:soak-{self.rng.randrange(10**9)}\r\nDTSTAMP:{stamp}\r\nDTSTART:{stamp}\r\n"
                f"DURATION:PT30M\r\nSUMMARY:Reunión {self.rng.randrange(100)}\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n")
        existing = sorted(os.listdir(self.calendars))
        if existing and self.rng.random() < 0.3:
            os.remove(os.path.join(self.calendars, self.rng.choice(existing)))
            return
        name = os.path.join(self.calendars, f"soak-{self.rng.randrange(20)}.ics")
        with open(name + ".tmp", "w") as f:
            f.write(text if self.rng.random() < 0.9 else text[: self.rng.randrange(len(text))])
        os.rename(name + ".tmp", name)

    def drop(self):
        """Drags a new file from a window onto the notch, as a file manager would."""
        if not os.path.exists(self.drag_source):
            return
        path = os.path.join(self.files, f"soltado-{self.rng.randrange(10**6)}.txt")
        with open(path, "w") as f:
            f.write("soltado\n")
        source = subprocess.Popen([self.drag_source, "100", "400", path], env=self.env, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True)
        try:
            # A keyring prompt left open holds the pointer: then no drag can start and the
            # source never answers, which is the desktop's doing, not a lost drop.
            if not read_line(source, 20):
                self.note("drop: the source did not start")
                return
            time.sleep(0.3)
            self.xdotool("mousemove", 140, 440)
            self.xdotool("mousedown", 1)
            for x, y in ((200, 380), (400, 250), (600, 100), (700, 30), (715, 12), (720, 10), (721, 11)):
                self.xdotool("mousemove", x, y)
                time.sleep(0.15)
            self.xdotool("mouseup", 1)
            told = read_line(source, 20)
            self.note(f"drop: the source was told {told!r}")
            if self.args.shots:
                subprocess.run(["import", "-window", "root", os.path.join(self.args.shots, f"drop-{self.runs}.png")],
                               env=self.env, capture_output=True)
            if told == "copied":
                # The source stays until the shelf has the file, as a file manager would;
                # a drop the source was told went through is on the shelf by then (on
                # disk, unless the disk is full).
                if not wait_for(lambda: path in self.shelf(), 30) and not self.disk_full:
                    self.fail(f"run {self.runs}: a drop the source was told went through is not on the shelf")
        finally:
            source.kill()
            source.wait()

    def restart_pipewire(self):
        for p in list(self.session.procs):
            if p.args and p.args[0] in ("pipewire", "wireplumber"):
                p.terminate()
                p.wait(10)
                self.session.procs.remove(p)
        runtime = self.env["XDG_RUNTIME_DIR"]
        time.sleep(self.rng.uniform(0.2, 2))
        self.session.spawn(["pipewire"], self.env)
        wait_for(lambda: os.path.exists(f"{runtime}/pipewire-0"), 10)
        self.session.spawn(["wireplumber"], self.env)

    def player(self):
        """A player comes (playing a track with artwork) or the one there goes."""
        if self.player_proc and self.player_proc.poll() is None:
            self.player_proc.send_signal(self.rng.choice([signal.SIGTERM, signal.SIGKILL]))
            self.player_proc.wait(10)
            self.player_proc = None
            return
        playing = os.path.join(HERE, "..", "..", "bench", "playing.py")
        self.player_proc = subprocess.Popen(["/usr/bin/python3", playing, "--player", "file://" + self.art],
                                            env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def transfer(self):
        """Sends a file with the sending tool; now and then cancels it midway."""
        if not self.port or not os.path.exists(self.velta_send):
            return
        name = f"envio-{self.rng.randrange(10**9)}.bin"
        path = os.path.join(self.files, name)
        size = self.rng.choice([0, 100, 70_000, 2 << 20, 24 << 20])
        with open(path, "wb") as f:
            f.write(self.rng.randbytes(size))
        with open(path, "rb") as f:
            self.sent[name] = hashlib.sha256(f.read()).hexdigest()
        sender = subprocess.Popen([self.velta_send, "enviar", "--clave", self.key_file, "--archivo", path,
                                   "--intentos", "1", "--a", f"127.0.0.1:{self.port}"], env=self.env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        roll = self.rng.random()
        if roll < 0.15:
            # Left running: a kill or a quit may come while it is in flight.
            self.in_flight.append((name, sender))
            return
        if roll < 0.45:
            time.sleep(self.rng.uniform(0.05, 1.5))
            sender.kill()
            sender.wait()
            self.note(f"transfer {name} ({size} bytes) cancelled")
            return
        try:
            code = sender.wait(300)
        except subprocess.TimeoutExpired:
            sender.kill()
            sender.wait()
            self.fail(f"run {self.runs}: a transfer of {size} bytes did not end within 300 s")
            return
        self.note(f"transfer {name} ({size} bytes): status {code}")
        if code == 0:
            self.answered.add(name)

    def collect_in_flight(self, seconds):
        for name, sender in self.in_flight:
            try:
                if sender.wait(seconds) == 0:
                    self.answered.add(name)
            except subprocess.TimeoutExpired:
                sender.kill()
                sender.wait()
        self.in_flight = []

    def check_transfers(self):
        """What arrived is whole; what the sender was told arrived is there."""
        self.collect_in_flight(60)
        arrived = {}
        for folder, _, names in os.walk(self.downloads):
            for name in names:
                if name in self.sent:
                    with open(os.path.join(folder, name), "rb") as f:
                        arrived[name] = hashlib.sha256(f.read()).hexdigest()
        for name, digest in arrived.items():
            if digest != self.sent[name]:
                self.fail(f"run {self.runs}: {name} was delivered partial or changed")
        missing = self.answered - set(arrived)
        if missing:
            self.fail(f"run {self.runs}: transfers answered as arrived are not in the folder: {sorted(missing)}")

    def keyring(self):
        """Locks the keyring, or unlocks it as another program would (with its password,
        no prompt answered)."""
        import dbus  # the system's python3-dbus

        bus = dbus.bus.BusConnection(self.env["DBUS_SESSION_BUS_ADDRESS"])
        try:
            secrets = bus.get_object("org.freedesktop.secrets", "/org/freedesktop/secrets")
            service = dbus.Interface(secrets, "org.freedesktop.Secret.Service")
            collection = service.ReadAlias("default")
            if not self.keyring_locked:
                service.Lock([collection])
                self.keyring_locked = True
                self.note("keyring locked")
                return
            _, session = service.OpenSession("plain", dbus.String("", variant_level=1))
            internal = dbus.Interface(secrets, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface")
            internal.UnlockWithMasterPassword(collection, dbus.Struct(
                (session, dbus.ByteArray(b""), dbus.ByteArray(idle.KEYRING_PASSWORD.encode()), "text/plain")))
            self.keyring_locked = False
            self.note("keyring unlocked elsewhere")
        except dbus.DBusException as error:
            self.note(f"keyring: {error.get_dbus_message()}")
        finally:
            bus.close()

    def low_disk(self):
        """Fills the disks that hold the history and the settings to their last few
        bytes, or frees them again."""
        for folder in self.small_disks:
            filler = os.path.join(folder, "relleno")
            if self.disk_full:
                os.remove(filler)
                continue
            free = os.statvfs(folder)
            room = free.f_bavail * free.f_frsize - self.rng.choice([0, 512, 4096])
            with open(filler, "wb") as f:
                if room > 0:
                    os.posix_fallocate(f.fileno(), 0, room)
        self.disk_full = not self.disk_full
        self.note("disks full" if self.disk_full else "disks freed")

    def kill_and_start(self):
        shelf_before = self.shelf()
        history_before = self.history()
        if not self.stop(self.rng.choice(["term", "term", "kill"])):
            return
        self.check_keeper()
        self.check_log()
        self.check_transfers()
        if not self.start():
            return
        self.check_kept(shelf_before, history_before)

    # --- checks ------------------------------------------------------------------------

    def check_log(self):
        with open(self.log_path, errors="replace") as f:
            text = f.read()
        if SANITIZER.search(text):
            at = SANITIZER.search(text).start()
            self.fail(f"run {self.runs}: sanitizer report:\n{text[max(0, at - 200):at + 3000]}")
        for match in STALL.finditer(text):
            waited, queued = int(match.group(1)), int(match.group(2) or -1)
            stack = []
            for line in text[match.end():].splitlines()[1:]:
                if not line.startswith("    #"):
                    break
                stack.append(line)
            if queued >= 0 and 2 * queued >= waited:
                self.note(f"run {self.runs}: a stall of {waited} ms made by the machine's load")
                continue
            # As the tests count them: a wait wholly inside Qt and the X libraries (a
            # backing store's round trip to a busy X server) is nothing of ours.
            dispatcher = next((i for i, f in enumerate(stack) if "EventDispatcher" in f and "::processEvents" in f),
                              len(stack))
            if stack and not any("/app/" in f or "/kit/" in f for f in stack[:dispatcher]):
                self.note(f"run {self.runs}: a stall of {waited} ms inside Qt and the system alone")
                continue
            self.fail(f"run {self.runs}: stall report:\n" + "\n".join([match.group(0), *stack]))

    def check_kept(self, shelf_before, history_before):
        # The history and the shelf are read at the start; give them the time to be written.
        wait_for(lambda: not shelf_before - self.shelf(), 5)
        lost = shelf_before - self.shelf()
        if lost:
            self.fail(f"run {self.runs}: lost from the shelf: {sorted(lost)}")
        self.note(f"kept: {len(shelf_before)} on the shelf, "
                  f"{'?' if history_before is None else len(history_before)} texts in the history")
        if history_before is not None:
            after = self.history()
            if after is not None and history_before - after:
                missing = [t[:60] for t in history_before - after]
                self.fail(f"run {self.runs}: lost from the history: {missing}")

    def session_processes(self):
        """(pid, exe, name) of every process started in this session (its environment
        names the session's folder)."""
        found = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    if self.session.dir.encode() not in f.read():
                        continue
                exe = os.readlink(f"/proc/{pid}/exe")
                with open(f"/proc/{pid}/comm") as f:
                    name = f.read().strip()
            except OSError:
                continue
            found.append((int(pid), exe, name))
        return found

    def check_keeper(self):
        """The sound keeper gives the players back their outputs and ends soon after us."""
        def keepers():
            return [pid for pid, exe, _ in self.session_processes() if exe.endswith("velta-sound-keeper")]
        if not wait_for(lambda: not keepers(), 30, 0.25):
            self.fail(f"run {self.runs}: the sound keeper outlived the program: {keepers()}")

    def check_processes(self):
        """No process started from the build is left once the program has ended."""
        left = [f"{pid} {exe}" for pid, exe, _ in self.session_processes() if exe.startswith(self.build)]
        if left:
            self.fail("processes left: " + ", ".join(left))

    # --- running -----------------------------------------------------------------------

    def note(self, text):
        if self.args.verbose:
            print(f"  {text}", flush=True)

    def fail(self, text):
        self.failures.append(text)
        print(f"FALLO: {text}", flush=True)

    def run(self):
        actions = [
            (self.copy_text, 30), (self.copy_image, 5), (self.hover_and_click, 12), (self.page, 10), (self.toggle, 5),
            (self.settings_window, 3), (self.download, 8), (self.calendar_file, 6), (self.drop, 6),
            (self.player, 4), (self.transfer, 6), (self.keyring, 3), (self.kill_and_start, 3),
        ]
        if self.small_disks:
            actions.append((self.low_disk, 3))
        if self.args.skip:
            actions = [(a, w) for a, w in actions if a.__name__ not in self.args.skip.split(",")]
        if self.args.pipewire:
            actions.append((self.restart_pipewire, 3))
        if self.args.only:
            actions = [(a, w) for a, w in actions if a.__name__ in self.args.only.split(",")]
        functions = [a for a, _ in actions]
        weights = [w for _, w in actions]
        if not self.start():
            return
        end = time.monotonic() + self.args.minutes * 60
        while time.monotonic() < end and not (self.failures and self.args.stop_on_failure):
            action = self.rng.choices(functions, weights)[0]
            self.counts[action.__name__] = self.counts.get(action.__name__, 0) + 1
            self.note(action.__name__)
            try:
                action()
            except (subprocess.TimeoutExpired, OSError) as error:
                self.note(f"{action.__name__}: {error!r}")
            if self.program.poll() is not None:
                self.fail(f"run {self.runs}: the program ended by itself (status {self.program.returncode})")
                self.check_log()
                if not self.start():
                    return
            time.sleep(self.rng.uniform(0, 0.5))
        if self.keyring_locked:
            self.keyring()
        if self.disk_full:
            self.low_disk()
        shelf_before = self.shelf()
        history_before = self.history()
        if self.stop("term"):
            self.check_log()
        self.check_transfers()
        time.sleep(1)
        self.check_processes()
        # A last start reads back what the last run kept.
        if self.start():
            self.check_kept(shelf_before, history_before)
            self.stop("term")
            self.check_log()

    def close(self):
        self.collect_in_flight(0)
        if self.player_proc and self.player_proc.poll() is None:
            self.player_proc.kill()
            self.player_proc.wait()
        if self.program and self.program.poll() is None:
            self.program.kill()
            self.program.wait()
        # The copies' owners serve until another copy replaces them: the last one is left.
        for pid, _, name in self.session_processes():
            if name == "xclip":
                os.kill(pid, signal.SIGKILL)
        if self.args.keep:
            print(f"session kept in {self.session.dir} (its small disks are let go)")
        for folder in self.small_disks:
            subprocess.run(["umount", "--lazy", folder], capture_output=True)
        if not self.args.keep:
            self.session.close()


def read_line(proc, seconds):
    """A line of the process's output, or "" when none comes within `seconds`."""
    ready, _, _ = select.select([proc.stdout], [], [], seconds)
    return proc.stdout.readline().strip() if ready else ""


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True, help="the dev build folder (sanitizers and stall watchdog on)")
    ap.add_argument("--minutes", type=float, default=3)
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--no-pipewire", dest="pipewire", action="store_false")
    ap.add_argument("--keep", action="store_true", help="keep the session folder and its logs")
    ap.add_argument("--stop-on-failure", action="store_true")
    ap.add_argument("--verbose", action="store_true")
    ap.add_argument("--shots", help="a folder for screenshots of the drops")
    ap.add_argument("--only", help="a comma-separated list of the actions to take (default: all)")
    ap.add_argument("--skip", help="a comma-separated list of actions to leave out")
    args = ap.parse_args()
    if args.seed is None:
        args.seed = random.SystemRandom().randrange(1 << 31)
    if args.pipewire and subprocess.run(["which", "pipewire"], capture_output=True).returncode != 0:
        args.pipewire = False
    print(f"soak: seed {args.seed}, {args.minutes:g} min (replay: {sys.argv[0]} --build {args.build} "
          f"--minutes {args.minutes:g} --seed {args.seed})", flush=True)
    try:
        soak = Soak(args)
    except (OSError, RuntimeError, subprocess.CalledProcessError) as error:
        print(f"soak: the session could not be set up: {error}")
        return 2
    try:
        soak.run()
    finally:
        soak.close()
    done = ", ".join(f"{name} {n}" for name, n in sorted(soak.counts.items()))
    print(f"soak: {soak.runs} start(s); {done}")
    if soak.failures:
        print(f"soak: {len(soak.failures)} finding(s)")
        return 1
    print("soak: clean")
    return 0


if __name__ == "__main__":
    sys.exit(main())
