// A Wayland program to drag files from, as a file manager would: a white window that
// starts a drag of the files named on its command line (text/uri-list, to be copied)
// when the left button goes down over it. Prints "ready" once its window is shown, then
// how the drag ended: "copied" (the target took it), "refused" (dropped where nobody
// took it) or "cancelled". Used by the Wayland session tests.
#define _GNU_SOURCE
#include "xdg-shell-client-protocol.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

// The listeners are registered with NULL data, so the state they share lives at file scope.
// global() fills the first five pointers during main's first roundtrip; one stays null when the
// compositor does not offer that interface.
static struct wl_compositor *compositor;
static struct wl_shm *shm;
static struct wl_seat *seat;
static struct wl_data_device_manager *manager;
static struct xdg_wm_base *wm_base;
static struct wl_surface *surface;
static struct wl_pointer *pointer;
// Starts zeroed, so main can append with strcat from the first file on. It is complete before the
// connection is opened, and source_send only reads it.
static char uri_list[8192];
// The size used until toplevel_configure brings another; draw() reads it afresh on each configure.
static int width = 400, height = 300;
static int shown;
static int done;

static void global(void *data, struct wl_registry *registry, uint32_t name, const char *interface, uint32_t version)
{
    (void)data;
    (void)version;
    // The versions asked for fix which events can arrive. The data device manager needs 3 for
    // set_actions and the source's drop, finished and action events. The seat stays at 1 so that
    // its pointer sends only the five events pointer_listener handles: libwayland aborts on an
    // event whose handler is null. With several seats the first is kept.
    if (strcmp(interface, wl_compositor_interface.name) == 0)
        compositor = wl_registry_bind(registry, name, &wl_compositor_interface, 4);
    else if (strcmp(interface, wl_shm_interface.name) == 0)
        shm = wl_registry_bind(registry, name, &wl_shm_interface, 1);
    else if (strcmp(interface, wl_seat_interface.name) == 0 && !seat)
        seat = wl_registry_bind(registry, name, &wl_seat_interface, 1);
    else if (strcmp(interface, wl_data_device_manager_interface.name) == 0)
        manager = wl_registry_bind(registry, name, &wl_data_device_manager_interface, 3);
    else if (strcmp(interface, xdg_wm_base_interface.name) == 0)
        wm_base = wl_registry_bind(registry, name, &xdg_wm_base_interface, 1);
}

static void global_remove(void *data, struct wl_registry *registry, uint32_t name)
{
    (void)data;
    (void)registry;
    (void)name;
}

static const struct wl_registry_listener registry_listener = {global, global_remove};

static void ping(void *data, struct xdg_wm_base *base, uint32_t serial)
{
    (void)data;
    // The pong must carry the ping's own serial; a client that does not answer may be treated as
    // hung.
    xdg_wm_base_pong(base, serial);
}

static const struct xdg_wm_base_listener wm_base_listener = {ping};

// Makes a new shared-memory buffer at the current size on each call, fills it with white and
// commits it to the surface.
static void draw(void)
{
    // Four bytes a pixel, as XRGB8888 has: 400 × 300 gives a stride of 1600 and 480000 bytes.
    const int stride = width * 4;
    const size_t bytes = (size_t)stride * (size_t)height;
    int fd = memfd_create("drag-source", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, (off_t)bytes) < 0)
        exit(1);
    void *pixels = mmap(NULL, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (pixels == MAP_FAILED)
        exit(1);
    // 0xff in each byte makes all three colour channels full, which is white; the X byte is
    // ignored.
    memset(pixels, 0xff, bytes);
    munmap(pixels, bytes);
    struct wl_shm_pool *pool = wl_shm_create_pool(shm, fd, (int32_t)bytes);
    struct wl_buffer *buffer = wl_shm_pool_create_buffer(pool, 0, width, height, stride, WL_SHM_FORMAT_XRGB8888);
    // The buffer keeps the pool's memory alive, so the pool can go at once. The descriptor can be
    // closed too, since libwayland duplicated it when the request was queued.
    wl_shm_pool_destroy(pool);
    close(fd);
    // Attach and damage are only pending state; the commit applies both together.
    wl_surface_attach(surface, buffer, 0, 0);
    wl_surface_damage(surface, 0, 0, width, height);
    wl_surface_commit(surface);
}

static void surface_configure(void *data, struct xdg_surface *xdg_surface, uint32_t serial)
{
    (void)data;
    // The acknowledgement has to come before the commit in draw(), which then counts as the answer
    // to this configure. The toplevel's configure arrives ahead of this event, so width and height
    // are already up to date.
    xdg_surface_ack_configure(xdg_surface, serial);
    draw();
    if (!shown) {
        shown = 1;
        printf("ready\n");
        // stdout is fully buffered when it is a pipe, so without the flush a waiting test would
        // not see the line.
        fflush(stdout);
    }
}

static const struct xdg_surface_listener surface_listener = {surface_configure};

static void toplevel_configure(void *data, struct xdg_toplevel *toplevel, int32_t w, int32_t h, struct wl_array *states)
{
    (void)data;
    (void)toplevel;
    (void)states;
    // Zero means the compositor leaves the size to the client, so 400 × 300 or the last size given
    // stays.
    if (w > 0 && h > 0) {
        width = w;
        height = h;
    }
}

static void toplevel_close(void *data, struct xdg_toplevel *toplevel)
{
    (void)data;
    (void)toplevel;
}

static const struct xdg_toplevel_listener toplevel_listener = {.configure = toplevel_configure, .close = toplevel_close};

static void source_target(void *data, struct wl_data_source *source, const char *mime)
{
    (void)data;
    (void)source;
    (void)mime;
}

// Called when the drop target asks for the data. The descriptor belongs to this program once
// received, so it is closed on each path; that close is the end of file the reader waits for. For
// another type the reader gets an empty stream.
static void source_send(void *data, struct wl_data_source *source, const char *mime, int32_t fd)
{
    (void)data;
    (void)source;
    if (strcmp(mime, "text/uri-list") == 0) {
        const char *at = uri_list;
        size_t left = strlen(uri_list);
        while (left > 0) {
            // A pipe may take only part of the list, so the loop goes on from the first byte not
            // yet written and gives up on an error.
            ssize_t n = write(fd, at, left);
            if (n <= 0)
                break;
            at += n;
            left -= (size_t)n;
        }
    }
    close(fd);
}

static void finish(const char *how)
{
    // Only how the drag ended: the source may be cancelled after that as well.
    if (done)
        return;
    printf("%s\n", how);
    fflush(stdout);
    // Lets main leave its first dispatch loop and makes later calls return early.
    done = 1;
}

static void source_cancelled(void *data, struct wl_data_source *source)
{
    (void)data;
    (void)source;
    // The event does not say why the source was cancelled, so each cancellation is reported with
    // this one word.
    finish("refused");
}

static void source_drop_performed(void *data, struct wl_data_source *source)
{
    (void)data;
    (void)source;
}

static void source_finished(void *data, struct wl_data_source *source)
{
    (void)data;
    (void)source;
    // Arrives when the target has declared the drop done, after which it needs no more from the
    // source.
    finish("copied");
}

static void source_action(void *data, struct wl_data_source *source, uint32_t action)
{
    (void)data;
    (void)source;
    (void)action;
}

// Positional, so the order must be that of wl_data_source_listener. The empty handlers fill their
// places because libwayland aborts on an event without one.
static const struct wl_data_source_listener source_listener = {source_target, source_send, source_cancelled,
                                                               source_drop_performed, source_finished,
                                                               source_action};

static void pointer_enter(void *data, struct wl_pointer *p, uint32_t serial, struct wl_surface *s, wl_fixed_t x,
                          wl_fixed_t y)
{
    (void)data;
    (void)p;
    (void)serial;
    (void)s;
    (void)x;
    (void)y;
}

static void pointer_leave(void *data, struct wl_pointer *p, uint32_t serial, struct wl_surface *s)
{
    (void)data;
    (void)p;
    (void)serial;
    (void)s;
}

static void pointer_motion(void *data, struct wl_pointer *p, uint32_t time, wl_fixed_t x, wl_fixed_t y)
{
    (void)data;
    (void)p;
    (void)time;
    (void)x;
    (void)y;
}

static struct wl_data_device *device;

// Starts the drag straight from the press, with no movement needed first.
static void pointer_button(void *data, struct wl_pointer *p, uint32_t serial, uint32_t time, uint32_t button,
                           uint32_t state)
{
    (void)data;
    (void)p;
    (void)time;
    // 0x110 is the left button's evdev code; its release and the other buttons start nothing.
    if (button != 0x110 || state != WL_POINTER_BUTTON_STATE_PRESSED)
        return;
    // A data source serves one drag only, so each press makes its own. The type and actions must
    // be set before start_drag hands it over.
    struct wl_data_source *source = wl_data_device_manager_create_data_source(manager);
    wl_data_source_add_listener(source, &source_listener, NULL);
    wl_data_source_offer(source, "text/uri-list");
    wl_data_source_set_actions(source, WL_DATA_DEVICE_MANAGER_DND_ACTION_COPY);
    // The serial has to be that of this press: the compositor ties the drag to the button still
    // held over `surface`. NULL means no icon follows the pointer.
    wl_data_device_start_drag(device, source, surface, NULL, serial);
}

static void pointer_axis(void *data, struct wl_pointer *p, uint32_t time, uint32_t axis, wl_fixed_t value)
{
    (void)data;
    (void)p;
    (void)time;
    (void)axis;
    (void)value;
}

static const struct wl_pointer_listener pointer_listener = {
    .enter = pointer_enter, .leave = pointer_leave, .motion = pointer_motion, .button = pointer_button, .axis = pointer_axis};

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: drag_source FILE...\n");
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        char *path = realpath(argv[i], NULL);
        if (!path || strlen(uri_list) + strlen(path) + 10 >= sizeof uri_list)
            return 2;
        strcat(uri_list, "file://");
        strcat(uri_list, path);
        strcat(uri_list, "\r\n");
        free(path);
    }
    struct wl_display *display = wl_display_connect(NULL);
    if (!display) {
        fprintf(stderr, "drag_source: no Wayland display\n");
        return 1;
    }
    struct wl_registry *registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, NULL);
    // Returns once the compositor has sent its list of globals and global() has run for each, so
    // the check below sees the final pointers.
    wl_display_roundtrip(display);
    if (!compositor || !shm || !seat || !manager || !wm_base) {
        fprintf(stderr, "drag_source: the compositor lacks what a drag needs\n");
        return 1;
    }
    xdg_wm_base_add_listener(wm_base, &wm_base_listener, NULL);
    pointer = wl_seat_get_pointer(seat);
    wl_pointer_add_listener(pointer, &pointer_listener, NULL);
    device = wl_data_device_manager_get_data_device(manager, seat);
    surface = wl_compositor_create_surface(compositor);
    struct xdg_surface *xdg_surface = xdg_wm_base_get_xdg_surface(wm_base, surface);
    xdg_surface_add_listener(xdg_surface, &surface_listener, NULL);
    struct xdg_toplevel *toplevel = xdg_surface_get_toplevel(xdg_surface);
    xdg_toplevel_add_listener(toplevel, &toplevel_listener, NULL);
    xdg_toplevel_set_app_id(toplevel, "drag_source");
    // The first commit carries no buffer: xdg-shell requires it so that the compositor sends the
    // first configure, and only then may surface_configure attach one.
    wl_surface_commit(surface);
    // Dispatch sends queued requests, waits for events and runs the listeners; it returns -1 when
    // the connection breaks, which ends both loops.
    while (!done && wl_display_dispatch(display) >= 0) {
    }
    // Stays until the test ends it: a file manager does not go away after a drag.
    while (wl_display_dispatch(display) >= 0) {
    }
    return 0;
}
