#!/usr/bin/python3
"""A soak of the real program: Velta runs in a private session (Xvfb, session bus,
unlocked keyring, a headless PipeWire where it is installed) while a seeded random
schedule throws at it what a desktop does: copies of text and pictures, files dropped
on the notch, downloads that finish or are cancelled, calendar files, the pointer over
the island and clicks on it, the shortcut's toggle, the settings window, PipeWire
restarts, players coming and going, transfers from the sending tool (some cancelled),
keyring locks and unlocks, the pages' controls (timer presets, the voice note's record
button, history rows), the lock (locked by the screen locker, unlocked with the owner's
password through PAM), the full-screen lyrics stage, the wallpapers' styles, voice notes,
the timer, disks running full, hand edits of the settings file (valid, broken, cut short),
and kills (SIGTERM and SIGKILL) followed by a new start.

After each kill and at the end it checks: no sanitizer report, no main-thread stall
that the machine's load does not explain, a SIGTERM that quits in time, every file the
shelf held still there after the new start, every copy made at least 2 s before a
SIGTERM (5 s before a SIGKILL) in the history the new start reads, and no process of
ours left at the end; every voice note saved is still there; the stage closes; the
unlock dialog takes the password; a hand-edited setting is read and nothing else is
lost, and a settings file that does not parse is set aside whole.

The same seed replays the same schedule: each step's action and its own random choices
come from the seed alone, whatever the steps before met. Under CI=true an action that
cannot run (a tool missing, a dialog that never came) is a finding, not a note.

Usage: tests/soak/soak.py --build build/dev [--minutes 3] [--seed N] [--keep]
Exit status: 0 clean, 1 a check failed, 2 the session could not be set up.
"""

import argparse
import base64
import hashlib
import json
import os
import pwd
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
import playing  # noqa: E402  (the test player, its track and its lyrics)

# In CI every action must run: one that cannot is a finding.
CI = os.environ.get("CI", "").lower() in ("true", "1", "yes")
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
STALL = re.compile(r"event loop has not turned for (\d+) ms"
                   r"(?: \(the process's threads waited (\d+) ms for a CPU meanwhile\))?"
                   r"(?: \(the main thread ran (\d+) ms and waited (\d+) ms for a CPU\))?"
                   r"(?: \(the machine had (\d+) threads runnable for (\d+) CPUs\))?")
# The watchdog's threshold: work of the main thread's own this long is a stall anywhere.
STALL_THRESHOLD_MS = 100
STALL_END = re.compile(r"event loop turned again after (\d+) ms(?: \(the main thread ran (\d+) ms of it\))?")
# The history: where the store keeps its entries, how many, and the time a copy may take
# to be on disk before a SIGTERM (it waits for the disk as it quits) or a SIGKILL.
HISTORY_LENGTH = 50
SAVED_BEFORE = {"term": 2.0, "kill": 5.0}
# A copy replaced sooner than this may be read as its successor: it is not counted.
HELD_AT_LEAST = 0.25
COPY_MARK = re.compile(r"^soak \d+ copia (\d+)")
CLIP_SERVICE = "com.orvid.velta.clipboard"
PORTAL_SERVICE = "com.orvid.velta.portal"
PORT = re.compile(r"listening(?: unpublished)? on port (\d+)")
# The music page's button for the full-screen lyrics stage, on a 1440 × 900 screen.
STAGE_BUTTON = playing.STAGE_BUTTON
STAGE_CLOSE = (45, 65)  # the stage's close button
WALLPAPERS = ["deriva", "ondas", "mareas", "niebla", "constelacion", "marmol"]
# The owner's password as PAM checks it here (pam_wrapper with pam_matrix, as the lock's tests do).
LOCK_PASSWORD = "secreto-de-prueba"
# On the open island's pages: the locked page's unlock button, the timer's presets (1, 5,
# 15 and 30 min) and its start button with the set minutes.
UNLOCK_BUTTON = (699, 98)
PASSWORD_FIELD = (180, 89)  # in the password dialog
TIMER_PRESETS = [(623, 71), (682, 71), (745, 71), (812, 71), (733, 103)]
TIMER_PAUSE = (844, 68)  # while a timer runs
TIMER_STOP = (844, 106)
RECORD_BUTTON = (609, 87)  # the voice note's record and stop button
# The history page's pause and "clear all" buttons: random clicks leave them alone, so
# what the history must hold is the soak's to know.
HISTORY_HEADER = (806, 26, 862, 54)
# The settings window at the screen's corner: its wallpapers section.
WALLPAPER_SECTION = (69, 127)
# Its six styles and the switch that animates the chosen one.
WALLPAPER_TILES = [(329, 200), (514, 200), (700, 200), (329, 334), (514, 334), (700, 334), (766, 67)]


class Held(set):
    """The numbers of the soak's copies in the history, and how many entries it has in all."""
    entries = 0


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
        # The schedule draws each step's action and a seed for that step's own choices, so
        # what one step met (a dialog that came late, a file's length) never moves the next.
        self.schedule = random.Random(args.seed)
        self.rng = random.Random(f"{args.seed}:setup")
        self.plan = []  # the actions taken, in order
        self.build = os.path.abspath(args.build)
        self.velta = os.path.join(self.build, "app", "velta")
        self.drag_source = os.path.join(self.build, "tests", "x11", "drag_source")
        self.velta_send = os.path.join(self.build, "kit", "tools", "velta-send")
        self.secret_probe = os.path.join(self.build, "tests", "app", "secret_probe")
        self.session = idle.Session(pipewire=bool(args.pipewire))
        self.env = dict(self.session.env)
        # Reports go to the program's log; a leak report at exit counts too. The sanitizer's
        # allocator hands freed pages back to the system every few seconds from whichever
        # thread frees, the main thread's paint among them: a dev build's cost, not the
        # program's, and on a busy machine a stall of its own. It keeps them.
        self.env["ASAN_OPTIONS"] = "detect_leaks=1:abort_on_error=0:halt_on_error=1:allocator_release_to_os_interval_ms=-1"
        self.env["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1"
        self.home = self.env["HOME"]
        self.data = self.env["XDG_DATA_HOME"]
        self.downloads = os.path.join(self.home, "Downloads")
        self.calendars = os.path.join(self.data, "velta", "calendars")
        self.notes = os.path.join(self.home, "Documents", "Velta", "Notas")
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
        # Nothing leaves the machine: no lyrics service; the test track's lyrics wait in
        # the cache. The lock is on, so every start is locked until the password is given.
        self.pam_env = self.pam_session()
        self.session.write_defaults({"lyrics.serviceURL": "http://127.0.0.1:9/", "lock.enabled": bool(self.pam_env)})
        playing.cache_lyrics(self.env["XDG_CACHE_HOME"])
        self.track = os.path.join(self.session.dir, "pista.wav")
        playing.write_track(self.track, 8)
        self.locked = False  # as far as the soak knows: each start locks
        self.audio_devices()
        self.screen_saver = None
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
        self.skipped = []  # (run, action, why) of actions that could not run
        self.stalls = []  # (run, waited ms, load-made, why)
        # Every copy: its number (None for a picture) and when it was made; and when the
        # running program's store had its key (None while the keyring it started with is locked).
        self.copies = []
        self.key_since_by_run = {}
        self.clip_key = None
        self.full_spans = []  # [start, end) of the times the disks were full
        self.stops = []  # (when, "term" or "kill") of every stop's signal

    # --- the program -------------------------------------------------------------------

    def start(self):
        self.runs += 1
        self.log_path = os.path.join(self.session.dir, f"velta-{self.runs}.log")
        log = open(self.log_path, "w")
        self.program = subprocess.Popen([self.velta], env={**self.env, **self.pam_env}, stdout=log,
                                        stderr=subprocess.STDOUT, start_new_session=True)
        # The store reads its key at the start; from a locked keyring only once it is unlocked.
        self.key_since_by_run[self.runs] = None if self.keyring_locked else time.monotonic()
        # Each start is locked while the lock is on.
        self.locked = bool(self.pam_env) and self.defaults().get("lock.enabled") is True
        log.close()
        up = wait_for(lambda: self.program.poll() is not None or self.windows(), START_LIMIT, 0.25)
        if self.program.poll() is not None or not up:
            self.fail(f"start {self.runs}: no window within {START_LIMIT} s (exit {self.program.poll()})")
            if self.program.poll() is not None:
                with open(self.log_path, errors="replace") as f:
                    print(f.read()[-4000:], flush=True)
            return False
        # The island's first drawing and the history's first read settle before the schedule.
        time.sleep(1.5)
        self.port = None
        found = wait_for(lambda: PORT.search(open(self.log_path, errors="replace").read()), 30, 0.25)
        if found:
            self.port = int(found.group(1))
        return True

    def pam_session(self):
        """The environment under which PAM checks the owner's password against a list of
        the soak's own (pam_wrapper with pam_matrix, as the lock's tests run); empty where
        pam_wrapper is not installed, and then the lock stays off."""
        import glob
        found = sorted(glob.glob("/usr/lib/*/libpam_wrapper.so"))
        if not found:
            return {}
        matrix = os.path.join(os.path.dirname(found[0]), "pam_wrapper", "pam_matrix.so")
        services = os.path.join(self.session.dir, "pam")
        os.makedirs(services, exist_ok=True)
        for service in ("velta", "login"):
            with open(os.path.join(services, service), "w") as f:
                f.write(f"auth required {matrix}\n")
        passwords = os.path.join(self.session.dir, "pam-passdb")
        user = pwd.getpwuid(os.getuid()).pw_name
        with open(passwords, "w") as f:
            f.write(f"{user}:{LOCK_PASSWORD}:velta\n{user}:{LOCK_PASSWORD}:login\n")
        return {
            "LD_PRELOAD": found[0], "PAM_WRAPPER": "1", "PAM_WRAPPER_SERVICE_DIR": services,
            "PAM_MATRIX_PASSWD": passwords, "UID_WRAPPER_DISABLE_DEEPBIND": "1",
            "ASAN_OPTIONS": self.env["ASAN_OPTIONS"] + ":verify_asan_link_order=0",
            "LSAN_OPTIONS": "suppressions=" + os.path.join(HERE, "..", "app", "lock", "pam_leaks.supp"),
        }

    def windows(self):
        out = subprocess.run(["xdotool", "search", "--pid", str(self.program.pid), "--onlyvisible", "."],
                             env=self.env, capture_output=True, text=True)
        return out.stdout.split()

    def stop(self, how):
        """Ends the program with SIGTERM or SIGKILL; False when a SIGTERM did not quit in time."""
        sig = signal.SIGTERM if how == "term" else signal.SIGKILL
        started = time.monotonic()
        self.stops.append((started, how))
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
        path = self.settings_path()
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

    def history_key(self, again=False):
        """The history's key as the store keeps it in the keyring, read once it is there and
        kept (reading it from a locked keyring would wait on the unlock prompt), or read
        `again` (the store made a new one); None until then."""
        if (self.clip_key is None or again) and not self.keyring_locked:
            out = subprocess.run([self.secret_probe, "read", CLIP_SERVICE, "key"], env=self.env,
                                 capture_output=True, text=True, timeout=60).stdout.strip()
            if out.startswith("found:"):
                self.clip_key = bytes.fromhex(out[6:])
        return self.clip_key

    def history(self):
        """The numbers of the soak's copies in the history on disk, read as the program
        reads it (one sealed file per entry in the store's folder), or None when it
        cannot be read yet (no key in the keyring so far)."""
        try:
            from cryptography.hazmat.primitives.ciphers.aead import AESGCM
        except ImportError:
            self.cannot("history", "python3-cryptography is not installed")
            return None
        folder = os.path.join(self.data, "Velta", "clipboard")
        try:
            names = sorted(os.listdir(folder))
        except FileNotFoundError:
            return Held()
        key = self.history_key()
        if key is None:
            return None
        numbers = Held()
        numbers.entries = sum(1 for n in names if n.endswith(".entry"))
        for name in names:
            if name.endswith(".damaged"):
                if name not in self.damaged:
                    self.damaged.add(name)
                    self.fail(f"run {self.runs}: the store set a history entry aside as damaged: {name}")
                continue
            if not name.endswith(".entry"):
                continue
            try:
                with open(os.path.join(folder, name), "rb") as f:
                    box = f.read()
            except FileNotFoundError:
                continue  # pushed out meanwhile
            entry = None
            for attempt in (False, True):
                try:
                    entry = json.loads(AESGCM(key).decrypt(box[:12], box[12:], None))
                    break
                except Exception as error:  # noqa: BLE001  (any failure to open is a finding)
                    fresh = self.history_key(again=True) if not attempt else None
                    if fresh is None or fresh == key:
                        self.fail(f"run {self.runs}: the history entry {name} does not open: {error!r}")
                        break
                    key = fresh
            if entry is None:
                continue
            text = entry.get("content", {}).get("text", {}).get("_0")
            found = COPY_MARK.match(text) if isinstance(text, str) else None
            if found:
                numbers.add(int(found.group(1)))
        return numbers

    def due_copies(self):
        """The numbers of the copies the history must hold after the last stop: each made
        far enough ahead of the first stop that came after it, with the key in hand, on a
        disk with room, held on the clipboard long enough to be read, and among the
        history's last entries."""
        if not self.stops:
            return set()
        last = self.stops[-1][0]
        made = [c for c in self.copies if c["at"] < last][-HISTORY_LENGTH:]
        due = set()
        for i, copy in enumerate(made):
            key_since = self.key_since_by_run.get(copy["run"])
            if copy["number"] is None or key_since is None:
                continue
            stop_at, how = next(stop for stop in self.stops if stop[0] > copy["at"])
            ready = max(copy["at"], key_since)
            if ready + SAVED_BEFORE[how] > stop_at:
                continue
            following = made[i + 1]["at"] if i + 1 < len(made) else stop_at
            if following - copy["at"] < HELD_AT_LEAST:
                continue
            if any(start < ready + SAVED_BEFORE[how] and (end is None or end > copy["at"])
                   for start, end in self.full_spans):
                continue
            due.add(copy["number"])
        return due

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
        self.copies.append({"number": self.copied, "at": time.monotonic(), "run": self.runs})

    def copy_image(self):
        path = os.path.join(self.files, "copia.png")
        photo = os.path.join(HERE, "..", "fixtures", "faces", "astronaut.jpg")
        subprocess.run(["convert", photo, "-resize", f"{self.rng.randint(16, 400)}x", path], capture_output=True)
        subprocess.run(["xclip", "-selection", "clipboard", "-t", "image/png", "-i", path], env=self.env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
        self.copies.append({"number": None, "at": time.monotonic(), "run": self.runs})

    def hover_and_click(self):
        self.xdotool("mousemove", NOTCH_X + self.rng.randint(-60, 60), self.rng.randint(2, 20))
        time.sleep(self.rng.uniform(0.3, 1.2))
        for _ in range(self.rng.randint(0, 3)):
            self.click_island(NOTCH_X + self.rng.randint(-150, 150), self.rng.randint(10, 170))
            time.sleep(self.rng.uniform(0.1, 0.5))
        self.xdotool("mousemove", self.rng.randint(100, 1300), self.rng.randint(400, 880))

    def click_island(self, x, y):
        """A click somewhere on the open island, below the history's header buttons."""
        left, top, right, bottom = HISTORY_HEADER
        if left <= x <= right and top <= y <= bottom:
            y = bottom + (y - top)
        self.xdotool("mousemove", x, y)
        self.xdotool("click", 1)

    def page(self):
        """Opens the island on one of its pages (music, shelf, history, voice notes,
        timer) and presses what is there: a preset, the record button, a row, a track
        button."""
        self.open_page(self.rng.randrange(len(TABS)))
        self.shoot(f"page-{self.runs}-{self.counts.get('page', 0)}")
        for _ in range(self.rng.randint(1, 4)):
            self.click_island(NOTCH_X + self.rng.randint(-150, 150), self.rng.randint(35, 140))
            time.sleep(self.rng.uniform(0.2, 2.0))
        self.xdotool("mousemove", self.rng.randint(100, 1300), self.rng.randint(400, 880))

    def toggle(self):
        subprocess.run([self.velta, "--alternar"], env=self.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)

    def settings_window(self):
        # A second start hands the request to the running copy and ends.
        subprocess.run([self.velta], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        time.sleep(self.rng.uniform(0.5, 2))
        found = wait_for(lambda: self.find_window("^Ajustes de Velta$"), 20, 0.25)
        if not found:
            self.cannot("settings_window", "no settings window came")
        for window in found:
            self.close_window(window)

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
            self.cannot("drop", f"{self.drag_source} is not built")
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
                self.cannot("drop", "the drag source did not start")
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
            if not told:
                self.cannot("drop", "the drag never ended (the notch did not take it, nor refuse it)")
            self.shoot(f"drop-{self.runs}")
            if told == "copied":
                # The source stays until the shelf has the file, as a file manager would;
                # a drop the source was told went through is on the shelf by then (on
                # disk, unless the disk is full).
                if not wait_for(lambda: path in self.shelf(), 30) and not self.disk_full:
                    self.fail(f"run {self.runs}: a drop the source was told went through is not on the shelf")
        finally:
            source.kill()
            source.wait()

    def audio_devices(self):
        """The sound server's PulseAudio face (voice notes record through it), a speaker
        and a microphone (a silent one), as a desktop has."""
        if not self.args.pipewire:
            return
        self.session.spawn(["pipewire-pulse"], self.env)
        try:
            playing.add_sink(self.session)
        except subprocess.CalledProcessError as error:
            self.note(f"no speaker: {error}")
        mic = ('{ factory.name=support.null-audio-sink node.name=velta-soak-mic media.class=Audio/Source/Virtual '
               'audio.position=MONO object.linger=true }')
        subprocess.run(["pw-cli", "create-node", "adapter", mic], env=self.env, capture_output=True, timeout=30)

    def restart_pipewire(self):
        if not self.args.pipewire:
            self.cannot("restart_pipewire", "PipeWire is not installed (or --no-pipewire)")
            return
        for p in list(self.session.procs):
            if p.args and p.args[0] in ("pipewire", "wireplumber", "pipewire-pulse"):
                p.terminate()
                p.wait(10)
                self.session.procs.remove(p)
        runtime = self.env["XDG_RUNTIME_DIR"]
        time.sleep(self.rng.uniform(0.2, 2))
        self.session.spawn(["pipewire"], self.env)
        wait_for(lambda: os.path.exists(f"{runtime}/pipewire-0"), 10)
        self.session.spawn(["wireplumber"], self.env)
        self.audio_devices()

    def player(self):
        """A player comes (playing a track with artwork) or the one there goes."""
        if self.player_proc and self.player_proc.poll() is None:
            self.player_proc.send_signal(self.rng.choice([signal.SIGTERM, signal.SIGKILL]))
            self.player_proc.wait(10)
            self.player_proc = None
            return
        self.player_proc = subprocess.Popen(["/usr/bin/python3", playing.__file__, "--player", "file://" + self.art,
                                             self.track], env=self.env, stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL)

    def transfer(self):
        """Sends a file with the sending tool; now and then cancels it midway."""
        if not os.path.exists(self.velta_send):
            self.cannot("transfer", f"{self.velta_send} is not built")
            return
        if not self.port:
            self.cannot("transfer", "the program named no port it listens on")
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
        no prompt answered), or dismisses the unlock prompt."""
        import dbus  # the system's python3-dbus

        # An unlock prompt left open holds the pointer and the keyboard: now and then the
        # person dismisses it instead, as most would before long.
        prompts = self.find_window("Keyring")
        if prompts and self.rng.random() < 0.5:
            for window in prompts:
                self.xdotool("windowfocus", "--sync", window)
                self.xdotool("key", "Escape")
            dismissed = wait_for(lambda: not set(prompts) & set(self.find_window("Keyring")), 10, 0.25)
            self.note(f"keyring prompt dismissed{'' if dismissed else ' (it stays)'}")
            return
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
            if self.key_since_by_run.get(self.runs) is None:
                self.key_since_by_run[self.runs] = time.monotonic()
            self.note("keyring unlocked elsewhere")
        except dbus.DBusException as error:
            self.cannot("keyring", error.get_dbus_message())
        finally:
            bus.close()

    def dismiss_prompts(self):
        """An unlock prompt left open holds the pointer and the keyboard: a person who goes on
        to something else dismisses it first."""
        prompts = self.find_window("Keyring")
        for window in prompts:
            self.xdotool("windowfocus", "--sync", window)
            self.xdotool("key", "Escape")
        if prompts:
            wait_for(lambda: not set(prompts) & set(self.find_window("Keyring")), 10, 0.25)
            self.note("keyring prompt dismissed")

    def low_disk(self):
        """Fills the disks that hold the history and the settings to their last few
        bytes, or frees them again."""
        if not self.small_disks:
            self.cannot("low_disk", "no small disk could be mounted for the history and the settings")
            return
        if not self.disk_full:
            self.full_spans.append([time.monotonic(), None])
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
        if not self.disk_full:
            self.full_spans[-1][1] = time.monotonic()
        self.note("disks full" if self.disk_full else "disks freed")

    def open_page(self, tab):
        """Opens the island on one of its pages: 0 music, 1 shelf, 2 history, 3 voice
        notes, 4 timer."""
        self.xdotool("mousemove", NOTCH_X, 8)
        time.sleep(self.rng.uniform(0.6, 1.0))
        self.xdotool("mousemove", TABS[tab], TAB_Y)
        self.xdotool("click", 1)
        time.sleep(0.6)

    def leave_island(self):
        self.xdotool("mousemove", self.rng.randint(100, 1300), self.rng.randint(400, 880))

    def shoot(self, name):
        if self.args.shots:
            subprocess.run(["import", "-window", "root", os.path.join(self.args.shots, f"{name}.png")],
                           env=self.env, capture_output=True)

    def lock(self):
        """Locks Velta as the desktop's screen locker does, or unlocks it from its locked
        page with the owner's password."""
        if not self.pam_env:
            self.cannot("lock", "pam_wrapper is not installed")
            return
        if not self.locked:
            self.screen_saver_active(True)
            time.sleep(self.rng.uniform(0.3, 2))
            self.screen_saver_active(False)
            self.locked = True
            self.note("locked by the screen locker")
            return
        self.open_page(1)
        island = set(self.find_window("^Velta$"))  # the island's window bears the name too
        self.xdotool("mousemove", *UNLOCK_BUTTON)
        self.xdotool("click", 1)
        dialog = wait_for(lambda: sorted(set(self.find_window("^Velta$")) - island), 20, 0.25)
        if not dialog:
            self.cannot("lock", "no password dialog came")
            self.leave_island()
            return
        self.xdotool("mousemove", "--window", dialog[0], *PASSWORD_FIELD)
        self.xdotool("click", 1)
        self.xdotool("windowfocus", "--sync", dialog[0])
        self.xdotool("type", "--delay", "20", LOCK_PASSWORD)
        self.shoot(f"lock-{self.runs}-{self.counts.get('lock', 0)}")
        self.xdotool("key", "Return")
        if not wait_for(lambda: dialog[0] not in self.find_window("^Velta$"), 30, 0.25):
            self.fail(f"run {self.runs}: the owner's password did not unlock (the dialog stays)")
            self.close_window(dialog[0])
        else:
            self.locked = False
            self.note("unlocked with the password")
        self.leave_island()

    def screen_saver_active(self, active):
        """The desktop's screen locker says it is on or off (it owns its name on the bus
        for the whole soak, as a desktop's does)."""
        import dbus
        import dbus.lowlevel

        if self.screen_saver is None:
            self.screen_saver = dbus.bus.BusConnection(self.env["DBUS_SESSION_BUS_ADDRESS"])
            self.screen_saver.request_name("org.freedesktop.ScreenSaver")
            time.sleep(0.5)  # Velta follows the name's new owner
        signal_ = dbus.lowlevel.SignalMessage("/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
                                              "ActiveChanged")
        signal_.append(bool(active), signature="b")
        self.screen_saver.send_message(signal_)
        self.screen_saver.flush()

    def close_window(self, window):
        """Asks a window to close, as a window manager does when its close button is pressed
        (xdotool's windowclose destroys the window under the program's feet instead)."""
        close_window(self.env["DISPLAY"], int(window))

    def find_window(self, name):
        return subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name], env=self.env,
                              capture_output=True, text=True).stdout.split()

    def stage(self):
        """Opens the full-screen lyrics stage from the music page while a player plays a
        track whose lyrics are known, lets a few lines go by, presses its keys (play and
        pause, next, previous) and closes it with Escape or its close button."""
        if not (self.player_proc and self.player_proc.poll() is None):
            self.player()
            time.sleep(3)  # the player is seen and its lyrics read from the cache
        self.open_page(0)
        self.xdotool("mousemove", *STAGE_BUTTON)
        self.xdotool("click", 1)
        opened = wait_for(lambda: self.find_window("^Letra$"), 20, 0.25)
        if not opened:
            self.cannot("stage", "the lyrics stage did not open")
            self.leave_island()
            return
        self.xdotool("mousemove", 1430, 890)
        time.sleep(self.rng.uniform(2, 8))
        self.shoot(f"stage-{self.runs}-{self.counts.get('stage', 0)}")
        for _ in range(self.rng.randint(0, 2)):
            self.xdotool("key", self.rng.choice(["space", "Right", "Left"]))
            time.sleep(self.rng.uniform(0.3, 2))
        if self.rng.random() < 0.5:
            self.xdotool("key", "Escape")
        else:
            self.xdotool("mousemove", *STAGE_CLOSE)
            self.xdotool("click", 1)
        if not wait_for(lambda: not self.find_window("^Letra$"), 20, 0.25):
            self.fail(f"run {self.runs}: the lyrics stage did not close")
            self.xdotool("key", "Escape")
        self.leave_island()

    def voice_note(self):
        """Records a voice note of a few seconds from the voice notes page (unlocking
        first: the page is private)."""
        if self.locked:
            self.lock()
        if self.locked:
            self.cannot("voice_note", "the voice notes page stayed locked")
            return
        before = self.voice_notes()
        self.open_page(3)
        self.xdotool("mousemove", *RECORD_BUTTON)
        self.xdotool("click", 1)
        time.sleep(self.rng.uniform(1, 5))
        self.shoot(f"voice-{self.runs}-{self.counts.get('voice_note', 0)}")
        self.xdotool("mousemove", *RECORD_BUTTON)
        self.xdotool("click", 1)
        # A recording stopped is saved (with its note) unless the disk is full; one that
        # never started (the island closed under the pointer) leaves nothing.
        saved = wait_for(lambda: {n for n in self.voice_notes() if n.endswith(".m4a")} - before, 30, 0.25)
        self.note(f"voice note: {sorted(saved) or 'none saved'}")
        if not saved and not self.disk_full:
            self.cannot("voice_note", "no voice note was saved")
        self.leave_island()

    def voice_notes(self):
        """The names of the voice notes and their texts on disk."""
        try:
            return set(os.listdir(self.notes))
        except OSError:
            return set()

    def timer(self):
        """Starts one of the timer's presets, or pauses, resumes or stops the one running."""
        self.open_page(4)
        self.xdotool("mousemove", *self.rng.choice(TIMER_PRESETS + [TIMER_PAUSE, TIMER_STOP]))
        self.xdotool("click", 1)
        time.sleep(self.rng.uniform(0.3, 2))
        self.shoot(f"timer-{self.runs}-{self.counts.get('timer', 0)}")
        self.leave_island()

    def settings_path(self):
        return os.path.join(self.env["XDG_CONFIG_HOME"], "velta", "defaults.json")

    def hand_edit(self):
        """Quits Velta, edits its settings file by hand as a person would (a valid change:
        the wallpaper's style, the lock's minutes, the lyrics; JSON that does not parse; a
        file cut short by an editor that died mid-save) and starts it again. What the edit
        did not touch must still be there; what it broke is set aside whole for the
        person, never silently dropped."""
        if self.disk_full:
            self.low_disk()  # the person makes room for the editor to save
        shelf_before = self.shelf()
        history_before = self.history()
        notes_before = self.voice_notes()
        if not self.stop_and_check("term"):
            return
        path = self.settings_path()
        try:
            with open(path, "rb") as f:
                original = f.read()
            before = json.loads(original)
        except (OSError, ValueError):
            original, before = b"", {}
        kind = self.rng.choice(["valid", "valid", "broken", "cut"]) if original else "valid"
        changes = {}
        if kind == "valid":
            changes = {"animatedWallpaper": self.rng.choice(WALLPAPERS),
                       "animatedWallpaperActive": self.rng.random() < 0.7,
                       "lock.autoMinutes": self.rng.randint(1, 90),
                       "islandShowLyrics": self.rng.random() < 0.5}
            written = json.dumps({**before, **changes}, indent=self.rng.choice([None, 2, 4]),
                                 ensure_ascii=self.rng.random() < 0.5).encode()
        elif kind == "broken":
            at = self.rng.randrange(1, len(original))
            written = original[:at] + self.rng.choice([b",,", b"}", b"\"sin cerrar", b"\x00", b"\xff\xfe"]) + original[at:]
        else:
            written = original[: self.rng.randrange(0, len(original))]
        # In place, as an editor without a safe save writes it.
        with open(path, "wb") as f:
            f.write(written)
        self.note(f"hand edit: {kind} ({len(written)} bytes)")
        folder = os.path.dirname(path)
        aside_before = {n for n in os.listdir(folder) if ".damaged" in n}
        if not self.start():
            return
        time.sleep(1)
        after = self.defaults()
        readable = True
        try:
            json.loads(written)
        except ValueError:
            readable = False
        if readable:
            # A drop makes the program write its settings: what is on disk then is what it read.
            self.drop()
            after = self.defaults()
            for key, value in {**before, **changes}.items():
                if key not in after:
                    self.fail(f"run {self.runs}: after a hand edit ({kind}) the setting {key} is gone")
                elif after[key] != value and key in changes:
                    self.fail(f"run {self.runs}: the hand-edited {key} reads {after[key]!r}, not {value!r}")
            self.check_kept(shelf_before, history_before, notes_before)
        else:
            # Unreadable: the person's file must be kept whole beside the new one.
            aside = {n for n in os.listdir(folder) if ".damaged" in n} - aside_before
            kept = False
            for name in aside:
                with open(os.path.join(folder, name), "rb") as f:
                    kept |= f.read() == written
            if not kept:
                self.fail(f"run {self.runs}: a settings file that does not parse ({kind}) was not set aside whole")
            self.note(f"hand edit {kind}: set aside as {sorted(aside)}; the shelf ({len(shelf_before)}) went with it")
            # What the history held is checked after the next start, with the settings back.
            # The person puts their settings back, and they are all there again.
            if not self.stop_and_check("term"):
                return
            with open(path, "wb") as f:
                f.write(original)
            if self.start():
                self.check_kept(shelf_before, history_before, notes_before)

    def wallpaper(self):
        """Switches the animated wallpaper's style from the settings window."""
        subprocess.run([self.velta], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        window = wait_for(lambda: self.find_window("^Ajustes de Velta$"), 20, 0.25)
        if not window:
            self.cannot("wallpaper", "no settings window came")
            return
        self.xdotool("windowactivate", "--sync", window[0])
        self.xdotool("windowmove", "--sync", window[0], 0, 0)
        time.sleep(0.5)
        self.xdotool("mousemove", *WALLPAPER_SECTION)
        self.xdotool("click", 1)
        time.sleep(0.8)
        for _ in range(self.rng.randint(1, 3)):
            self.xdotool("mousemove", *self.rng.choice(WALLPAPER_TILES))
            self.xdotool("click", 1)
            time.sleep(self.rng.uniform(0.5, 3))
        self.shoot(f"wallpaper-{self.runs}-{self.counts.get('wallpaper', 0)}")
        self.close_window(window[0])

    def stop_and_check(self, how):
        """Ends the program and checks what it left; False when it would not end."""
        if not self.stop(how):
            return False
        self.check_keeper()
        self.check_log()
        self.check_transfers()
        return True

    def kill_and_start(self):
        shelf_before = self.shelf()
        history_before = self.history()
        notes_before = self.voice_notes()
        if not self.stop_and_check(self.rng.choice(["term", "term", "kill"])):
            return
        if not self.start():
            return
        self.check_kept(shelf_before, history_before, notes_before)

    # --- checks ------------------------------------------------------------------------

    def check_log(self):
        with open(self.log_path, errors="replace") as f:
            text = f.read()
        if SANITIZER.search(text):
            at = SANITIZER.search(text).start()
            self.fail(f"run {self.runs}: sanitizer report:\n{text[max(0, at - 200):at + 3000]}")
        for match in STALL.finditer(text):
            stack = []
            for line in text[match.end():].splitlines()[1:]:
                if not line.startswith("    #"):
                    break
                stack.append(line)
            end = STALL_END.search(text, match.end())
            later = STALL.search(text, match.end())
            if end and later and later.start() < end.start():
                end = None  # this one never ended (the program was killed in it)
            ended = [int(g) if g is not None else -1 for g in end.groups()] if end else [-1, -1]
            load_made, why = judge_stall(*(int(g) if g is not None else -1 for g in match.groups()), *ended)
            self.stalls.append((self.runs, int(match.group(1)), load_made, why, stack))
            if load_made:
                self.note(f"run {self.runs}: a stall of {match.group(1)} ms made by the machine's load: {why}")
                continue
            self.fail(f"run {self.runs}: stall report ({why}):\n" + "\n".join([match.group(0), *stack]))

    def check_kept(self, shelf_before, history_before, notes_before=None):
        # The history and the shelf are read at the start; give them the time to be written.
        wait_for(lambda: not shelf_before - self.shelf(), 5)
        lost = shelf_before - self.shelf()
        if lost:
            self.fail(f"run {self.runs}: lost from the shelf: {sorted(lost)}")
        if notes_before is not None and notes_before - self.voice_notes():
            self.fail(f"run {self.runs}: voice notes lost: {sorted(notes_before - self.voice_notes())}")
        # Every copy due before the stop is in the history the new start reads, and so is
        # what the history held on disk then (but the oldest, which a new copy may push out).
        due = self.due_copies()
        if history_before is not None:
            due |= set(sorted(history_before)[1 if history_before.entries >= HISTORY_LENGTH else 0:])
        after = wait_for(lambda: self.history_holding(due), 10, 0.25)
        if after is None or not isinstance(after, set):
            after = self.history()
        self.note(f"kept: {len(shelf_before)} on the shelf, {len(due)} copies due in the history "
                  f"({'?' if after is None else len(after)} there)")
        if after is None:
            if due:
                self.cannot("history", "the history's key is not in the keyring")
        elif due - after:
            self.fail(f"run {self.runs}: copies lost from the history after a {self.stops[-1][1]}: "
                      f"{sorted(due - after)} (made {self.copied} so far)")

    def history_holding(self, due):
        """The history's numbers once they hold every one of `due`, else False."""
        numbers = self.history()
        return numbers if numbers is not None and due <= numbers else False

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

    def cannot(self, action, why):
        """An action that could not run: a finding in CI, where everything it needs is
        installed and every dialog must come; elsewhere a note in the summary."""
        self.skipped.append((self.runs, action, why))
        if CI:
            self.fail(f"run {self.runs}: {action} could not run: {why}")
        else:
            self.note(f"{action} could not run: {why}")

    def run(self):
        actions = [
            (self.copy_text, 30), (self.copy_image, 5), (self.hover_and_click, 12), (self.page, 10), (self.toggle, 5),
            (self.settings_window, 3), (self.download, 8), (self.calendar_file, 6), (self.drop, 6),
            (self.player, 4), (self.transfer, 6), (self.keyring, 3), (self.kill_and_start, 3),
            (self.lock, 3), (self.stage, 3), (self.voice_note, 3), (self.timer, 3), (self.hand_edit, 2),
            (self.wallpaper, 2), (self.low_disk, 3), (self.restart_pipewire, 3),
        ]
        # The same list on every machine, so a seed means one schedule: an action this
        # machine cannot take says so when its turn comes.
        if self.args.skip:
            actions = [(a, w) for a, w in actions if a.__name__ not in self.args.skip.split(",")]
        if self.args.only:
            actions = [(a, w) for a, w in actions if a.__name__ in self.args.only.split(",")]
        functions = [a for a, _ in actions]
        weights = [w for _, w in actions]
        if not self.start():
            return
        end = time.monotonic() + self.args.minutes * 60
        while time.monotonic() < end and not (self.failures and self.args.stop_on_failure):
            action = self.schedule.choices(functions, weights)[0]
            self.rng = random.Random(self.schedule.getrandbits(64))
            self.plan.append(action.__name__)
            self.counts[action.__name__] = self.counts.get(action.__name__, 0) + 1
            self.note(action.__name__)
            if action != self.keyring:
                self.dismiss_prompts()
            try:
                action()
            except (subprocess.TimeoutExpired, OSError) as error:
                self.cannot(action.__name__, repr(error))
            if self.program.poll() is not None:
                self.fail(f"run {self.runs}: the program ended by itself (status {self.program.returncode})")
                self.check_log()
                if not self.start():
                    return
            time.sleep(self.rng.uniform(0, 0.5))
        self.rng = random.Random(f"{self.args.seed}:end")
        if self.keyring_locked:
            self.keyring()
        if self.screen_saver is not None:
            self.screen_saver.close()
            self.screen_saver = None
        if self.disk_full:
            self.low_disk()
        shelf_before = self.shelf()
        history_before = self.history()
        notes_before = self.voice_notes()
        if self.stop("term"):
            self.check_log()
        self.check_transfers()
        time.sleep(1)
        self.check_processes()
        # A last start reads back what the last run kept.
        if self.start():
            self.check_kept(shelf_before, history_before, notes_before)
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
            print(f"session folder kept in {self.session.dir} (its small disks are let go)")
        for folder in self.small_disks:
            subprocess.run(["umount", "--lazy", folder], capture_output=True)
        if self.screen_saver is not None:
            self.screen_saver.close()
        self.session.close(keep_folder=self.args.keep)


def judge_stall(waited, queued, main_ran, main_queued, runnable, cpus, lasted=-1, ran_in_all=-1):
    """Whether a stall of the main thread was made by the machine's load, and why. Ours
    when the main thread itself ran for the watchdog's whole threshold (work that holds
    the loop that long on any machine), or when it waited on something while the machine
    had CPUs to spare (a blocking call); the load's when it ran less than that and the
    machine had more threads runnable than CPUs, or the process's threads waited for a
    CPU half the stall or more: the rest of the wait was for a CPU, or for something the
    loaded machine was slow to give. On a machine with more threads runnable than CPUs a
    thread's own time stretches too (caches shared with the rest, and in a virtual
    machine the host's CPUs shared with other guests): there work of its own counts from
    twice the threshold."""
    ran = ran_in_all if ran_in_all >= 0 else main_ran
    length = f"{lasted} ms" if lasted >= 0 else f"{waited} ms or more"
    if ran < 0 or runnable < 0:
        if queued >= 0 and 2 * queued >= waited:
            return True, f"its threads waited {queued} ms of {waited} ms for a CPU"
        return False, "the watchdog could not tell the main thread's share or the machine's run queue"
    share = f"the main thread ran {ran} ms of {length}"
    queue = f"{runnable} threads runnable for {cpus} CPUs when it was noticed"
    busy = runnable > cpus
    if ran >= STALL_THRESHOLD_MS * (2 if busy else 1):
        return False, f"{share}: work of its own ({queue})"
    if busy:
        return True, f"{share} (under twice the threshold), with {queue}"
    if queued >= 0 and 2 * queued >= waited:
        return True, f"{share}; its threads waited {queued} ms of {waited} ms for a CPU"
    return False, f"{share}, with {queue}: a wait of its own"


def close_window(display, window):
    """Sends `window` the WM_DELETE_WINDOW message on `display`, through libX11."""
    import ctypes

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("client", ClientMessage), ("pad", ctypes.c_long * 24)]

    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    connection = x11.XOpenDisplay(display.encode())
    if not connection:
        return
    event = Event()
    event.client.type = 33  # ClientMessage
    event.client.window = window
    event.client.message_type = x11.XInternAtom(connection, b"WM_PROTOCOLS", 0)
    event.client.format = 32
    event.client.data[0] = x11.XInternAtom(connection, b"WM_DELETE_WINDOW", 0)
    x11.XSendEvent(connection, window, 0, 0, ctypes.byref(event))
    x11.XFlush(connection)
    x11.XCloseDisplay(connection)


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
    ap.add_argument("--keep", action="store_true", help="keep the session folder and its logs (its processes end)")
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
    plan = " ".join(soak.plan)
    print(f"soak: schedule of seed {args.seed}, {len(soak.plan)} steps "
          f"(sha256 {hashlib.sha256(plan.encode()).hexdigest()[:16]}): {plan}")
    for run, action, why in soak.skipped:
        print(f"soak: run {run}: {action} could not run: {why}")
    load_made = [s for s in soak.stalls if s[2]]
    print(f"soak: {len(soak.stalls)} main-thread stall(s), {len(load_made)} judged made by the machine's load")
    for run, waited, made, why, stack in soak.stalls:
        where = next((f.split(" ", 2)[-1] for f in stack if "/app/" in f or "/kit/" in f), stack[0] if stack else "?")
        print(f"  run {run}: {waited} ms, {'the load' if made else 'OURS'}: {why}; at {where.strip()[:160]}")
    if soak.failures:
        print(f"soak: {len(soak.failures)} finding(s)")
        return 1
    print("soak: clean")
    return 0


if __name__ == "__main__":
    sys.exit(main())
