// A pointer and a keyboard for a headless compositor, which has no input devices of its
// own: reads "move X Y" (output coordinates), "press", "release", "scroll N" (N notches
// of a wheel, down when positive), "key CODE" (an evdev key code, pressed and
// released), and "down CODE MODS" or "up CODE MODS" (one key going down or up, then the
// modifiers held after it, as a mask of the keymap's: Alt is 8) lines from stdin and
// answers "ok" to each once the compositor has taken it. Used by the Wayland session tests.
#define _GNU_SOURCE
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

// Filled in by global() during the first roundtrip in main(); each stays NULL when the compositor
// does not offer it.
static struct wl_seat *seat;
static struct zwlr_virtual_pointer_manager_v1 *manager;
static struct zwp_virtual_keyboard_manager_v1 *keyboard_manager;

// The compositor compiles this with its own xkb files.
static const char keymap[] = "xkb_keymap {\n"
                             "  xkb_keycodes { include \"evdev+aliases(qwerty)\" };\n"
                             "  xkb_types { include \"complete\" };\n"
                             "  xkb_compat { include \"complete\" };\n"
                             "  xkb_symbols { include \"pc+us+inet(evdev)\" };\n"
                             "};\n";

// Called for each object the compositor announces. Of several seats the first is kept, and version
// 1 is bound because nothing newer is used here.
static void global(void *data, struct wl_registry *registry, uint32_t name, const char *interface, uint32_t version)
{
    (void)data;
    (void)version;
    if (strcmp(interface, wl_seat_interface.name) == 0 && !seat)
        seat = wl_registry_bind(registry, name, &wl_seat_interface, 1);
    else if (strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0)
        manager = wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1);
    else if (strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0)
        keyboard_manager = wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1);
}

// NULL leaves the pointer working: key lines then get no answer, and the sender sees them fail by
// its own time limit.
static struct zwp_virtual_keyboard_v1 *create_keyboard(void)
{
    if (!keyboard_manager)
        return NULL;
    // The protocol passes a keymap as a file descriptor with a size, so the text goes into an
    // anonymous memory file. The size is sizeof, which counts the closing null byte.
    int fd = memfd_create("keymap", MFD_CLOEXEC);
    if (fd < 0 || write(fd, keymap, sizeof keymap) != (ssize_t)sizeof keymap)
        return NULL;
    struct zwp_virtual_keyboard_v1 *keyboard =
        zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(keyboard_manager, seat);
    // The keymap has to come before the first key, which the protocol refuses without one.
    // libwayland duplicates the descriptor when it queues the request, so it can be closed
    // straight away.
    zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, sizeof keymap);
    close(fd);
    return keyboard;
}

// Does nothing, but must exist: libwayland aborts on an event whose listener entry is NULL.
static void global_remove(void *data, struct wl_registry *registry, uint32_t name)
{
    (void)data;
    (void)registry;
    (void)name;
}

static const struct wl_registry_listener registry_listener = {global, global_remove};

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: virtual_pointer WIDTH HEIGHT\n");
        return 2;
    }
    const unsigned width = (unsigned)atoi(argv[1]), height = (unsigned)atoi(argv[2]);
    // NULL means the compositor named by WAYLAND_DISPLAY.
    struct wl_display *display = wl_display_connect(NULL);
    if (!display) {
        fprintf(stderr, "virtual_pointer: no Wayland display\n");
        return 1;
    }
    struct wl_registry *registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, NULL);
    // The announcements arrive only while this waits, so the globals cannot be tested before it.
    wl_display_roundtrip(display);
    if (!manager) {
        fprintf(stderr, "virtual_pointer: the compositor has no virtual pointers\n");
        return 1;
    }
    struct zwlr_virtual_pointer_v1 *pointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(manager, seat);
    struct zwp_virtual_keyboard_v1 *keyboard = create_keyboard();
    // The devices exist in the compositor before "ready" is printed. stdout is a pipe here and
    // buffered, so without the flush the parent would wait for a line still held back.
    wl_display_roundtrip(display);
    printf("ready\n");
    fflush(stdout);
    char line[128];
    uint32_t time = 1;
    while (fgets(line, sizeof line, stdin)) {
        unsigned x, y, key, mods;
        int notches;
        char way[8];
        // Event times must not run backwards. Each line moves the clock on by 10, which leaves
        // room for a key's release at +5: the first line's press is at 11, its release at 16, the
        // next line at 21.
        time += 10;
        // "move 720 10" also yields three fields, so the word itself is checked; "key 30" yields
        // two and falls through to the next test.
        if (sscanf(line, "%7s %u %u", way, &key, &mods) == 3 && keyboard &&
            (strcmp(way, "down") == 0 || strcmp(way, "up") == 0)) {
            zwp_virtual_keyboard_v1_key(keyboard, time, key,
                                        strcmp(way, "down") == 0 ? WL_KEYBOARD_KEY_STATE_PRESSED
                                                                 : WL_KEYBOARD_KEY_STATE_RELEASED);
            // The compositor takes the modifiers from this request, so they are stated after each
            // key, 0 included, which clears them.
            zwp_virtual_keyboard_v1_modifiers(keyboard, mods, 0, 0, 0);
            wl_display_roundtrip(display);
            printf("ok\n");
            fflush(stdout);
            continue;
        }
        if (sscanf(line, "key %u", &key) == 1 && keyboard) {
            zwp_virtual_keyboard_v1_key(keyboard, time, key, WL_KEYBOARD_KEY_STATE_PRESSED);
            zwp_virtual_keyboard_v1_key(keyboard, time + 5, key, WL_KEYBOARD_KEY_STATE_RELEASED);
            wl_display_roundtrip(display);
            printf("ok\n");
            fflush(stdout);
            continue;
        }
        // The position is a share of the span given at start: x 720 of 1440 is the middle,
        // whatever the output's present size.
        if (sscanf(line, "move %u %u", &x, &y) == 2)
            zwlr_virtual_pointer_v1_motion_absolute(pointer, time, x, y, width, height);
        else if (sscanf(line, "scroll %d", &notches) == 1) {
            zwlr_virtual_pointer_v1_axis_source(pointer, WL_POINTER_AXIS_SOURCE_WHEEL);
            // The distance and the step count go together: "scroll -1" sends -15 and -1, one notch
            // up.
            zwlr_virtual_pointer_v1_axis_discrete(pointer, time, WL_POINTER_AXIS_VERTICAL_SCROLL,
                                                  wl_fixed_from_int(15 * notches), notches);
        } else if (strncmp(line, "press", 5) == 0)
            zwlr_virtual_pointer_v1_button(pointer, time, 0x110, WL_POINTER_BUTTON_STATE_PRESSED);
        else if (strncmp(line, "release", 7) == 0)
            zwlr_virtual_pointer_v1_button(pointer, time, 0x110, WL_POINTER_BUTTON_STATE_RELEASED);
        else
            continue;
        // The frame closes the group of events, so that clients get the wheel's source and its
        // step as one action. Lines not recognised have skipped this and get no "ok".
        zwlr_virtual_pointer_v1_frame(pointer);
        // Returns once the compositor has handled all that was sent before, which is what "ok"
        // promises.
        wl_display_roundtrip(display);
        printf("ok\n");
        fflush(stdout);
    }
    // Reached when stdin closes; the roundtrip gets the removal through before the connection
    // ends.
    zwlr_virtual_pointer_v1_destroy(pointer);
    wl_display_roundtrip(display);
    wl_display_disconnect(display);
    return 0;
}
