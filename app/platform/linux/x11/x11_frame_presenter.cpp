#include "platform/linux/x11/x11_frame_presenter.h"

#include "platform/linux/x11/x11_support.h"

#include <QWindow>

#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <array>
#include <mutex>

namespace velta::X11FramePresenter {

namespace {

// One frame's memory, shared with the X server.
struct Segment {
    xcb_shm_seg_t id = 0;
    uchar *data = nullptr;
    QSize size;
    int reading = 0; // puts the server has not finished yet
};

class ShmFramePresenter final : public FramePresenter {
public:
    // Takes `c`, a connection of its own: the server's completions come back on it and
    // wake no one; they are read when the next frame is asked for.
    ShmFramePresenter(xcb_connection_t *c, xcb_window_t window, quint8 depth, quint8 completion)
        : m_connection(c)
        , m_window(window)
        , m_depth(depth)
        , m_completion(completion)
        , m_gc(xcb_generate_id(c))
    {
        const quint32 noExposures = 0;
        xcb_create_gc(c, m_gc, window, XCB_GC_GRAPHICS_EXPOSURES, &noExposures);
    }

    ~ShmFramePresenter() override
    {
        // No wait: the server finishes a put before it reads a later detach, and its own
        // mapping keeps the memory until then.
        for (Segment &s : m_segments)
            release(s);
        xcb_free_gc(m_connection, m_gc);
        xcb_flush(m_connection);
        xcb_disconnect(m_connection);
    }

    QImage nextFrame(QSize pixels) override
    {
        std::lock_guard lock(m_mutex);
        takeCompletions();
        for (Segment &s : m_segments) {
            if (&s == m_front || s.reading > 0)
                continue;
            if (s.size != pixels) {
                release(s);
                if (!attach(s, pixels))
                    return {};
            }
            return QImage(s.data, pixels.width(), pixels.height(), qsizetype(pixels.width()) * 4, QImage::Format_RGB32);
        }
        return {};
    }

    void present(const QImage &frame) override
    {
        std::lock_guard lock(m_mutex);
        for (Segment &s : m_segments) {
            if (s.data && s.data == frame.constBits() && s.size == frame.size()) {
                m_front = &s;
                put(s);
                return;
            }
        }
    }

    void presentAgain() override
    {
        std::lock_guard lock(m_mutex);
        if (m_front)
            put(*m_front);
    }

private:
    // Whatever the server has sent since: completions of earlier puts (errors are dropped).
    void takeCompletions()
    {
        while (xcb_generic_event_t *event = xcb_poll_for_event(m_connection)) {
            if ((event->response_type & 0x7f) == m_completion) {
                const auto *done = reinterpret_cast<xcb_shm_completion_event_t *>(event);
                for (Segment &s : m_segments) {
                    if (s.data && s.id == done->shmseg)
                        s.reading = std::max(0, s.reading - 1);
                }
            }
            std::free(event);
        }
    }

    bool attach(Segment &s, QSize pixels)
    {
        const int shmid = shmget(IPC_PRIVATE, size_t(pixels.width()) * size_t(pixels.height()) * 4, IPC_CREAT | 0600);
        if (shmid < 0)
            return false;
        void *data = shmat(shmid, nullptr, 0);
        if (data == reinterpret_cast<void *>(-1)) {
            shmctl(shmid, IPC_RMID, nullptr);
            return false;
        }
        const xcb_shm_seg_t id = xcb_generate_id(m_connection);
        X11::Reply<xcb_generic_error_t> error(
            xcb_request_check(m_connection, xcb_shm_attach_checked(m_connection, id, quint32(shmid), 1)), &std::free);
        // Both sides are attached now (or the server never will be): the segment goes
        // with the last detach, even when we crash.
        shmctl(shmid, IPC_RMID, nullptr);
        if (error) {
            shmdt(data);
            return false;
        }
        s = Segment{id, static_cast<uchar *>(data), pixels, 0};
        return true;
    }

    void put(Segment &s)
    {
        const auto w = quint16(s.size.width());
        const auto h = quint16(s.size.height());
        xcb_shm_put_image(m_connection, m_window, m_gc, w, h, 0, 0, w, h, 0, 0, m_depth, XCB_IMAGE_FORMAT_Z_PIXMAP,
                          1, s.id, 0);
        ++s.reading;
        xcb_flush(m_connection);
    }

    void release(Segment &s)
    {
        if (!s.data)
            return;
        xcb_shm_detach(m_connection, s.id);
        shmdt(s.data);
        if (m_front == &s)
            m_front = nullptr;
        s = Segment{};
    }

    xcb_connection_t *m_connection;
    xcb_window_t m_window;
    quint8 m_depth;
    quint8 m_completion;
    xcb_gcontext_t m_gc;
    std::mutex m_mutex; // a frame is drawn on a worker, an expose is answered on the main thread
    // The frame on screen and the one being drawn.
    std::array<Segment, 2> m_segments;
    Segment *m_front = nullptr;
};

// Whether the window's pixels are QImage::Format_RGB32's: 32 bits, 8 per colour, in
// this machine's byte order.
bool takesRgb32(xcb_connection_t *c, xcb_window_t window, quint8 depth)
{
    const xcb_setup_t *setup = xcb_get_setup(c);
    const bool littleEndian = Q_BYTE_ORDER == Q_LITTLE_ENDIAN;
    if (setup->image_byte_order != (littleEndian ? XCB_IMAGE_ORDER_LSB_FIRST : XCB_IMAGE_ORDER_MSB_FIRST))
        return false;
    bool fourBytes = false;
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
        fourBytes = fourBytes || (f.data->depth == depth && f.data->bits_per_pixel == 32);
    X11::Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr), &std::free);
    if (!fourBytes || !attributes)
        return false;
    for (auto screen = xcb_setup_roots_iterator(setup); screen.rem; xcb_screen_next(&screen)) {
        for (auto d = xcb_screen_allowed_depths_iterator(screen.data); d.rem; xcb_depth_next(&d)) {
            for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
                if (v.data->visual_id == attributes->visual)
                    return v.data->red_mask == 0xFF0000 && v.data->green_mask == 0xFF00 && v.data->blue_mask == 0xFF;
            }
        }
    }
    return false;
}

} // namespace

std::unique_ptr<FramePresenter> create(QWindow &window)
{
    if (!X11::connection())
        return nullptr; // not on X11
    // A connection of the presenter's own, to the display Qt uses (it must see the window).
    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return nullptr;
    }
    const xcb_query_extension_reply_t *shm = xcb_get_extension_data(c, &xcb_shm_id);
    const auto id = xcb_window_t(window.winId());
    X11::Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, id), nullptr),
                                                  &std::free);
    if (!shm || !shm->present || !geometry || !takesRgb32(c, id, geometry->depth)) {
        xcb_disconnect(c);
        return nullptr;
    }
    auto presenter = std::make_unique<ShmFramePresenter>(c, id, geometry->depth, quint8(shm->first_event + XCB_SHM_COMPLETION));
    // A server on another machine cannot map our memory: the first frame's segment,
    // attached now, tells.
    if (presenter->nextFrame(QSize(geometry->width, geometry->height)).isNull())
        return nullptr;
    return presenter;
}

} // namespace velta::X11FramePresenter
