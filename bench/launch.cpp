// Velta's start-up and resting memory beside a bare Qt window's, measured from outside:
// each program is started with a fresh home, the time from exec to its window's MapNotify
// is read from the X server, and after a rest its memory from /proc. Velta then has every
// page of its island opened once (by pointer, through xdotool) and closed, and its memory
// is read again: what it made (memory outside the shared files it maps) must return.
// Medians of the runs, and the ratios, are printed. Run it through bench/launch_run, which
// gives it a display, a session bus and a keyring of its own.
//
//   launch VELTA BARE_WINDOW [runs] [rest seconds]
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Memory {
    double rssMiB = 0, pssMiB = 0, privateMiB = 0;
    double notLibraryMiB = 0; // resident pages outside mapped .so files
    // Resident pages outside the system's shared files (libraries, fonts, font caches):
    // what the program made, plus its own code. Pages may load fonts and libraries that
    // stay mapped; the memory they made must go.
    double notSharedMiB = 0;
    int libraries = 0;
    std::vector<std::string> featureLibraries; // mapped libraries that only features need
};

// The libraries that only voice notes, calendars, faces and the timer's chime need.
const std::vector<std::string> featureMarks = {"libavformat",   "libavcodec", "libswresample",   "libpocketsphinx",
                                               "libsphinxbase", "libical",    "libecal",         "libedataserver",
                                               "libdlib",       "libQt6Multimedia", "libpulse", "libsndfile"};

Memory readMemory(pid_t pid, const std::string &program)
{
    Memory m;
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);) {
        std::istringstream in(line);
        std::string key;
        double kB = 0;
        in >> key >> kB;
        if (key == "Rss:")
            m.rssMiB = kB / 1024;
        else if (key == "Pss:")
            m.pssMiB = kB / 1024;
        else if (key == "Private_Clean:" || key == "Private_Dirty:")
            m.privateMiB += kB / 1024;
    }
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    std::set<std::string> libraries;
    const std::string programPath = std::filesystem::weakly_canonical(program).string();
    bool inLibrary = false, inShared = false;
    for (std::string line; std::getline(smaps, line);) {
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 17) {
            const auto slash = line.find('/');
            const std::string path = slash == std::string::npos ? std::string() : line.substr(slash);
            inLibrary = path.find(".so") != std::string::npos;
            inShared = !path.empty() && path != programPath && path.rfind("/memfd:", 0) != 0 &&
                       path.find(" (deleted)") == std::string::npos;
            if (inLibrary)
                libraries.insert(path);
        } else if (line.rfind("Rss:", 0) == 0) {
            const double MiB = std::atof(line.c_str() + 4) / 1024;
            if (!inLibrary)
                m.notLibraryMiB += MiB;
            if (!inShared)
                m.notSharedMiB += MiB;
        }
    }
    m.libraries = int(libraries.size());
    for (const std::string &path : libraries)
        for (const std::string &mark : featureMarks)
            if (path.find(mark) != std::string::npos)
                m.featureLibraries.push_back(std::filesystem::path(path).filename());
    return m;
}

xcb_atom_t atom(xcb_connection_t *c, const char *name)
{
    xcb_intern_atom_reply_t *r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(r);
    return a;
}

std::optional<pid_t> windowPid(xcb_connection_t *c, xcb_window_t w, xcb_atom_t netWmPid)
{
    xcb_get_property_reply_t *r =
        xcb_get_property_reply(c, xcb_get_property(c, 0, w, netWmPid, XCB_ATOM_CARDINAL, 0, 1), nullptr);
    std::optional<pid_t> pid;
    if (r && xcb_get_property_value_length(r) == 4)
        pid = pid_t(*static_cast<uint32_t *>(xcb_get_property_value(r)));
    std::free(r);
    return pid;
}

bool drawsPixels(xcb_connection_t *c, xcb_window_t w)
{
    xcb_get_window_attributes_reply_t *r = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
    const bool io = r && r->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT;
    std::free(r);
    return io;
}

struct Started {
    pid_t pid = -1;
    double execToMapMs = -1;
    std::string home;
};

// Starts `program` with a fresh home and waits for the first window of its own that
// draws (not an input-only one) to be mapped.
Started start(xcb_connection_t *c, const std::string &program)
{
    Started s;
    char home[] = "/tmp/velta-launch-bench.XXXXXX";
    s.home = mkdtemp(home);
    const xcb_atom_t netWmPid = atom(c, "_NET_WM_PID");
    std::fflush(stdout); // the child must not print what the parent buffered
    const auto begun = Clock::now();
    s.pid = fork();
    if (s.pid == 0) {
        setenv("HOME", s.home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (s.home + "/.config").c_str(), 1);
        setenv("XDG_DATA_HOME", (s.home + "/.local/share").c_str(), 1);
        setenv("XDG_CACHE_HOME", (s.home + "/.cache").c_str(), 1);
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        execl(program.c_str(), program.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
    while (Clock::now() - begun < std::chrono::seconds(30)) {
        while (xcb_generic_event_t *e = xcb_poll_for_event(c)) {
            const auto at = Clock::now();
            if ((e->response_type & 0x7f) == XCB_MAP_NOTIFY) {
                const auto *map = reinterpret_cast<xcb_map_notify_event_t *>(e);
                if (windowPid(c, map->window, netWmPid) == s.pid && drawsPixels(c, map->window)) {
                    s.execToMapMs = std::chrono::duration<double, std::milli>(at - begun).count();
                    std::free(e);
                    return s;
                }
            }
            std::free(e);
        }
        poll(&fd, 1, 100);
    }
    return s;
}

void stop(Started &s)
{
    kill(s.pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && waitpid(s.pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (waitpid(s.pid, &status, WNOHANG) == 0) {
        kill(s.pid, SIGKILL);
        waitpid(s.pid, &status, 0);
    }
    std::filesystem::remove_all(s.home);
}

void xdotool(const std::string &args)
{
    if (std::system(("xdotool " + args + " >/dev/null 2>&1").c_str()) != 0)
        std::fprintf(stderr, "xdotool %s failed\n", args.c_str());
}

void pause(double seconds)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Opens the island by hovering it and clicks each tab and the equalizer button: on a
// 1440-wide screen without a notch the open island is 326 × 176 at the top centre, its
// five tabs 34 wide with 4 between, centred along its bottom.
void openEveryPage()
{
    xdotool("mousemove 720 8");
    pause(1.5);
    for (int x : {644, 682, 720, 758, 796}) {
        xdotool("mousemove " + std::to_string(x) + " 157 click 1");
        pause(1.5);
    }
    xdotool("mousemove 720 157 click 1"); // back to music
    pause(1);
    xdotool("mousemove 842 12 click 1"); // the equalizer button
    pause(1.5);
    xdotool("mousemove 720 600");
    pause(3);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? NAN : v[v.size() / 2];
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s VELTA BARE_WINDOW [runs] [rest seconds]\n", argv[0]);
        return 2;
    }
    const std::string velta = argv[1], bare = argv[2];
    const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
    // Past 30 s idle, Qt's pooled threads end and give their stacks back: a rest is longer.
    const double rest = argc > 4 ? std::atof(argv[4]) : 40;

    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "no X display\n");
        return 1;
    }
    xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, screen->root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c);

    std::map<std::string, std::vector<double>> m;
    std::set<std::string> restingFeatures, pageFeatures;
    double loadBefore = 0;
    if (std::ifstream load("/proc/loadavg"); load)
        load >> loadBefore;
    std::printf("run  program  exec->mapped ms  RSS MiB  PSS MiB  private MiB  non-library MiB  not shared MiB  libraries\n");
    for (int run = 1; run <= runs; ++run) {
        for (const bool isVelta : {false, true}) {
            const std::string name = isVelta ? "velta" : "bare";
            Started s = start(c, isVelta ? velta : bare);
            if (s.execToMapMs < 0) {
                std::fprintf(stderr, "%s: no window mapped within 30 s\n", name.c_str());
                stop(s);
                return 1;
            }
            pause(rest);
            const Memory atRest = readMemory(s.pid, isVelta ? velta : bare);
            std::printf("%3d  %-7s  %15.1f  %7.1f  %7.1f  %11.1f  %15.1f  %14.1f  %9d\n", run, name.c_str(),
                        s.execToMapMs, atRest.rssMiB, atRest.pssMiB, atRest.privateMiB, atRest.notLibraryMiB,
                        atRest.notSharedMiB, atRest.libraries);
            m[name + ".map"].push_back(s.execToMapMs);
            m[name + ".rss"].push_back(atRest.rssMiB);
            m[name + ".pss"].push_back(atRest.pssMiB);
            m[name + ".private"].push_back(atRest.privateMiB);
            m[name + ".nonlib"].push_back(atRest.notLibraryMiB);
            m[name + ".made"].push_back(atRest.notSharedMiB);
            m[name + ".libs"].push_back(atRest.libraries);
            if (isVelta) {
                restingFeatures.insert(atRest.featureLibraries.begin(), atRest.featureLibraries.end());
                openEveryPage();
                pause(rest);
                const Memory after = readMemory(s.pid, velta);
                std::printf("%3d  %-7s  %15s  %7.1f  %7.1f  %11.1f  %15.1f  %14.1f  %9d  (after every page)\n", run,
                            name.c_str(), "", after.rssMiB, after.pssMiB, after.privateMiB, after.notLibraryMiB,
                            after.notSharedMiB, after.libraries);
                m["pages.nonlib"].push_back(after.notLibraryMiB);
                m["pages.made"].push_back(after.notSharedMiB);
                m["pages.rss"].push_back(after.rssMiB);
                pageFeatures.insert(after.featureLibraries.begin(), after.featureLibraries.end());
                // A second round: what the first left behind that was no one-time set-up.
                openEveryPage();
                pause(rest);
                const Memory again = readMemory(s.pid, velta);
                std::printf("%3d  %-7s  %15s  %7.1f  %7.1f  %11.1f  %15.1f  %14.1f  %9d  (after a second round)\n", run,
                            name.c_str(), "", again.rssMiB, again.pssMiB, again.privateMiB, again.notLibraryMiB,
                            again.notSharedMiB, again.libraries);
                m["pages2.nonlib"].push_back(again.notLibraryMiB);
                m["pages2.made"].push_back(again.notSharedMiB);
            }
            stop(s);
        }
    }
    double loadAfter = 0;
    if (std::ifstream load("/proc/loadavg"); load)
        load >> loadAfter;

    auto med = [&](const std::string &key) { return median(m[key]); };
    const double rssRatio = med("velta.rss") / med("bare.rss");
    const double pssRatio = med("velta.pss") / med("bare.pss");
    const double mapRatio = med("velta.map") / med("bare.map");
    const double pagesRatio = med("pages.made") / med("velta.made");
    auto verdict = [](bool ok) { return ok ? "within the goal" : "OVER THE GOAL"; };
    std::printf("\nmedians of %d runs, %.0f s of rest; load average %.1f before, %.1f after\n", runs, rest, loadBefore,
                loadAfter);
    std::printf("exec -> mapped: velta %.1f ms, bare %.1f ms: %.2fx (goal <= 2x, %s)\n", med("velta.map"),
                med("bare.map"), mapRatio, verdict(mapRatio <= 2));
    std::printf("RSS at rest:    velta %.1f MiB, bare %.1f MiB: %.2fx (goal <= 1.5x, %s)\n", med("velta.rss"),
                med("bare.rss"), rssRatio, verdict(rssRatio <= 1.5));
    std::printf("PSS at rest:    velta %.1f MiB, bare %.1f MiB: %.2fx (goal <= 3x, %s)\n", med("velta.pss"),
                med("bare.pss"), pssRatio, verdict(pssRatio <= 3));
    std::printf("libraries mapped: velta %.0f, bare %.0f\n", med("velta.libs"), med("bare.libs"));
    std::printf("after every page, memory outside shared files: %.1f MiB against %.1f MiB at rest: %.2fx "
                "(goal <= 1.1x, %s); RSS with the libraries and fonts the pages loaded %.1f MiB\n",
                med("pages.made"), med("velta.made"), pagesRatio, verdict(pagesRatio <= 1.1), med("pages.rss"));
    std::printf("  outside libraries alone (fonts counted): %.1f MiB against %.1f MiB: %.2fx\n", med("pages.nonlib"),
                med("velta.nonlib"), med("pages.nonlib") / med("velta.nonlib"));
    std::printf("after a second round of every page: %.1f MiB outside shared files, %.2fx the first round's\n",
                med("pages2.made"), med("pages2.made") / med("pages.made"));
    auto list = [](const std::set<std::string> &s) {
        std::string out;
        for (const std::string &x : s)
            out += (out.empty() ? "" : " ") + x;
        return out.empty() ? std::string("none") : out;
    };
    std::printf("feature libraries mapped at rest: %s\n", list(restingFeatures).c_str());
    std::printf("feature libraries mapped after every page: %s\n", list(pageFeatures).c_str());
    xcb_disconnect(c);
    return 0;
}
