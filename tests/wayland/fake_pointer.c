// A pointer for a headless kwin, which has no input devices of its own, through its
// fake-input protocol: reads "move X Y" (output coordinates), "press" and "release"
// lines, and "key CODE down" or "key CODE up" (an evdev code) where the compositor
// offers keys, from stdin and answers "ok" to each once the compositor has taken it. The
// compositor must let it in (KWIN_WAYLAND_NO_PERMISSION_CHECKS). Used by the kwin tests.
#include "fake-input-client-protocol.h"

#include <stdio.h>
#include <string.h>
#include <wayland-client.h>

static struct org_kde_kwin_fake_input *fake;
static uint32_t fakeVersion;

static void global(void *data, struct wl_registry *registry, uint32_t name, const char *interface, uint32_t version)
{
    (void)data;
    if (strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && version >= 3) {
        fakeVersion = version >= 4 ? 4 : 3;
        fake = wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, fakeVersion);
    }
}

static void global_remove(void *data, struct wl_registry *registry, uint32_t name)
{
    (void)data;
    (void)registry;
    (void)name;
}

static const struct wl_registry_listener registry_listener = {global, global_remove};

int main(void)
{
    struct wl_display *display = wl_display_connect(NULL);
    if (!display) {
        fprintf(stderr, "fake_pointer: no Wayland display\n");
        return 1;
    }
    struct wl_registry *registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, NULL);
    wl_display_roundtrip(display);
    if (!fake) {
        fprintf(stderr, "fake_pointer: the compositor has no fake input\n");
        return 1;
    }
    org_kde_kwin_fake_input_authenticate(fake, "velta tests", "a pointer for a headless session");
    wl_display_roundtrip(display);
    printf("ready\n");
    fflush(stdout);
    char line[128];
    while (fgets(line, sizeof line, stdin)) {
        unsigned x, y, code;
        char state[8];
        if (sscanf(line, "key %u %7s", &code, state) == 2) {
            if (fakeVersion < 4) {
                printf("no keys\n");
                fflush(stdout);
                continue;
            }
            org_kde_kwin_fake_input_keyboard_key(fake, code,
                                                 strcmp(state, "down") == 0 ? WL_KEYBOARD_KEY_STATE_PRESSED
                                                                            : WL_KEYBOARD_KEY_STATE_RELEASED);
        } else if (sscanf(line, "move %u %u", &x, &y) == 2)
            org_kde_kwin_fake_input_pointer_motion_absolute(fake, wl_fixed_from_int((int)x), wl_fixed_from_int((int)y));
        else if (strncmp(line, "press", 5) == 0)
            org_kde_kwin_fake_input_button(fake, 0x110, WL_POINTER_BUTTON_STATE_PRESSED);
        else if (strncmp(line, "release", 7) == 0)
            org_kde_kwin_fake_input_button(fake, 0x110, WL_POINTER_BUTTON_STATE_RELEASED);
        else
            continue;
        wl_display_roundtrip(display);
        printf("ok\n");
        fflush(stdout);
    }
    wl_display_disconnect(display);
    return 0;
}
