/*
 * Reads the clipboard by playing the requestor's side of the X selection protocol on a private
 * connection. read() asks for the list of targets, turns atoms into names, and lets readOffered()
 * choose what to fetch. Each fetch goes through convert(), which sends the request, waits in
 * waitFor() for the owner's events and collects the bytes with takeProperty(). All answers arrive
 * in the same property of one hidden window, so requests must run one after another. A pipe lets
 * interrupt() end a wait from another thread.
 */
#include "platform/linux/x11/x11_selection_reader.h"

#include "platform/linux/x11/x11_support.h"

#include <QElapsedTimer>
#include <QImageReader>
#include <QSet>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace velta {

namespace {

// Also bounds the target list: 64 KiB holds 16384 atoms of 4 bytes.
constexpr qsizetype smallLimit = 64 * 1024;
// Targets named one by one (a round trip each); the wanted ones are found in the whole list.
constexpr int maxTargets = 256;
// In order of preference, as only the first one offered is fetched. STRING comes last because it
// is Latin-1 and cannot carry all text.
const char *const textTargets[] = {"UTF8_STRING", "text/plain;charset=utf-8", "text/plain", "STRING"};

// A monotonic clock in ms, so a change of the system time neither stretches nor cuts a deadline.
// Only differences between its values mean anything.
qint64 now()
{
    static QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return clock.elapsed();
}

} // namespace

X11SelectionReader::X11SelectionReader(int timeoutMs)
    : m_timeoutMs(timeoutMs)
{
    // Non-blocking at both ends: interrupt() must not hang on a full pipe, and the draining loop
    // in waitFor() must stop once the pipe is empty.
    if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0)
        m_wake[0] = m_wake[1] = -1;
    // xcb_connect() never returns null; a failure shows only in the error check, and even a failed
    // connection has to be disconnected.
    m_connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(m_connection) || m_wake[0] < 0)
        return;
    xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
    if (!screen)
        return;
    const xcb_window_t window = xcb_generate_id(m_connection);
    // The pieces of a long answer are announced by property events, which the server sends only if
    // they are selected here.
    const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK, &events);
    m_clipboard = atom("CLIPBOARD");
    m_targets = atom("TARGETS");
    m_incr = atom("INCR");
    m_property = atom("VELTA_SELECTION");
    // Set last, because isOpen() goes by it: any earlier failure leaves it 0 and read() gives up
    // at once.
    if (m_clipboard && m_targets && m_incr && m_property)
        m_window = window;
}

X11SelectionReader::~X11SelectionReader()
{
    // Closing the connection also destroys the window on the server.
    if (m_connection)
        xcb_disconnect(m_connection);
    for (int fd : m_wake) {
        if (fd >= 0)
            ::close(fd);
    }
}

void X11SelectionReader::interrupt()
{
    if (m_wake[1] >= 0) {
        const char byte = 1;
        // The result can be ignored: if the pipe is full, the bytes already in it wake the reader
        // just as well.
        [[maybe_unused]] ssize_t n = ::write(m_wake[1], &byte, 1);
    }
}

xcb_atom_t X11SelectionReader::atom(const char *name)
{
    const xcb_atom_t a = X11::atom(m_connection, name, false);
    return a == XCB_ATOM_NONE ? 0 : a;
}

QString X11SelectionReader::atomName(xcb_atom_t a)
{
    // An atom keeps its name as long as the server runs, so a cached name cannot go stale.
    if (auto it = m_names.constFind(a); it != m_names.constEnd())
        return *it;
    X11::Reply<xcb_get_atom_name_reply_t> r(xcb_get_atom_name_reply(m_connection, xcb_get_atom_name(m_connection, a), nullptr),
                                            &std::free);
    const QString name = r ? QString::fromLatin1(xcb_get_atom_name_name(r.get()), xcb_get_atom_name_name_length(r.get()))
                           : QString();
    // A failed lookup is not kept, so it is tried again next time; the cap keeps odd owners from
    // growing the cache without end.
    if (r && m_names.size() < 4096)
        m_names.insert(a, name);
    return name;
}

xcb_atom_t X11SelectionReader::existingAtom(const QString &name)
{
    if (auto it = m_atoms.constFind(name); it != m_atoms.constEnd())
        return *it;
    // Only an atom the server knows can be offered; none is made for the asking.
    // One not there yet may come with a later owner: only found ones are kept.
    const xcb_atom_t a = X11::atom(m_connection, name.toLatin1().constData(), true);
    if (a == XCB_ATOM_NONE)
        return 0;
    m_atoms.insert(name, a);
    return a;
}

QStringList X11SelectionReader::wantedTypes(const QStringList &smallTypes, const QStringList &watched)
{
    // Names may occur twice; read() skips those it has already found.
    QStringList wanted = smallTypes + watched;
    for (const char *target : textTargets)
        wanted.append(QLatin1String(target));
    wanted.append(QStringLiteral("image/png"));
    for (const QByteArray &type : QImageReader::supportedMimeTypes())
        wanted.append(QString::fromLatin1(type));
    return wanted;
}

// Returns the first matching event, which the caller must free, or null on timeout, interruption
// or a broken connection. Events that do not match are freed and lost, so nothing else may rely on
// this connection's events.
xcb_generic_event_t *X11SelectionReader::waitFor(bool (*match)(xcb_generic_event_t *, const X11SelectionReader &),
                                                 qint64 deadline)
{
    for (;;) {
        // The queue must be emptied before poll(): xcb may have read events from the socket while
        // waiting for a reply, and poll() would not report those. It also means an answer that is
        // already here counts even if the deadline has passed.
        while (xcb_generic_event_t *event = xcb_poll_for_event(m_connection)) {
            if (match(event, *this))
                return event;
            std::free(event);
        }
        if (xcb_connection_has_error(m_connection))
            return nullptr;
        const qint64 left = deadline - now();
        if (left <= 0)
            return nullptr;
        pollfd fds[2] = {{xcb_get_file_descriptor(m_connection), POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        const int n = ::poll(fds, 2, int(left));
        // After a signal the loop goes round again with the time left worked out anew.
        if (n < 0 && errno != EINTR)
            return nullptr;
        if (fds[1].revents) {
            char drain[16];
            // Drained so that one interruption does not end the next read too.
            while (::read(m_wake[0], drain, sizeof drain) > 0) {
            }
            return nullptr;
        }
    }
}

// Reads the whole property, then deletes it. `incr`, when given, tells whether the owner announced
// an answer in pieces instead of the data. Nothing is returned if a reply fails or the total would
// exceed `limit`.
std::optional<QByteArray> X11SelectionReader::takeProperty(bool *incr, qsizetype limit)
{
    QByteArray out;
    uint32_t offset = 0; // in 32-bit units
    for (;;) {
        X11::Reply<xcb_get_property_reply_t> r(
            xcb_get_property_reply(m_connection,
                                   xcb_get_property(m_connection, false, m_window, m_property, XCB_GET_PROPERTY_TYPE_ANY,
                                                    offset, 1024 * 1024),
                                   nullptr),
            &std::free);
        if (!r)
            return std::nullopt;
        if (incr)
            *incr = r->type == m_incr;
        const int length = xcb_get_property_value_length(r.get());
        if (out.size() + length > limit)
            return std::nullopt;
        out.append(static_cast<const char *>(xcb_get_property_value(r.get())), length);
        if (r->bytes_after == 0)
            break;
        // More bytes remain only after a full round, so the length divides by 4: 4194304 bytes
        // move the offset by 1048576.
        offset += uint32_t(length) / 4;
    }
    // Deleting the property is what asks the owner for the next piece of a long answer.
    xcb_delete_property(m_connection, m_window, m_property);
    xcb_flush(m_connection);
    return out;
}

std::optional<QByteArray> X11SelectionReader::convert(xcb_atom_t target, qsizetype limit)
{
    // waitFor() takes a plain function without captures, so the predicate finds the expected
    // target in this member.
    m_target = target;
    // A value left by a request that was broken off must not be taken for this answer.
    xcb_delete_property(m_connection, m_window, m_property);
    xcb_convert_selection(m_connection, m_window, m_clipboard, target, m_property, XCB_CURRENT_TIME);
    xcb_flush(m_connection);
    auto isAnswer = [](xcb_generic_event_t *e, const X11SelectionReader &self) {
        if ((e->response_type & 0x7f) != XCB_SELECTION_NOTIFY)
            return false;
        auto *n = reinterpret_cast<xcb_selection_notify_event_t *>(e);
        // A late answer to an earlier request that timed out names another target.
        return n->requestor == self.m_window && n->selection == self.m_clipboard && n->target == self.m_target;
    };
    X11::Reply<xcb_generic_event_t> event(waitFor(isAnswer, now() + m_timeoutMs), &std::free);
    if (!event) {
        m_failure = QStringLiteral("its owner did not answer in time");
        return std::nullopt;
    }
    // In the selection protocol, a notify without a property is the owner's refusal.
    if (reinterpret_cast<xcb_selection_notify_event_t *>(event.get())->property == XCB_ATOM_NONE) {
        m_failure = QStringLiteral("its owner refused to hand it over");
        return std::nullopt;
    }
    bool incr = false;
    // For an answer in pieces this takes just the marker, and deleting it tells the owner to
    // begin.
    std::optional<QByteArray> data = takeProperty(&incr, limit);
    if (!data) {
        m_failure = QStringLiteral("it is larger than %1 bytes").arg(limit);
        return std::nullopt;
    }
    if (!incr)
        return data;
    // A long answer comes in pieces, each announced by a new value of the property and
    // each within the time limit; an empty piece ends it.
    auto isPiece = [](xcb_generic_event_t *e, const X11SelectionReader &self) {
        if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY)
            return false;
        auto *n = reinterpret_cast<xcb_property_notify_event_t *>(e);
        return n->window == self.m_window && n->atom == self.m_property && n->state == XCB_PROPERTY_NEW_VALUE;
    };
    QByteArray whole;
    for (;;) {
        // The limit starts afresh for each piece, so a long answer may take far longer in total
        // than one timeout.
        X11::Reply<xcb_generic_event_t> piece(waitFor(isPiece, now() + m_timeoutMs), &std::free);
        if (!piece) {
            m_failure = QStringLiteral("its owner did not answer in time");
            return std::nullopt;
        }
        // The pieces share one limit: with 64 KiB allowed and 60 KiB read, the next may bring 4
        // KiB at most.
        std::optional<QByteArray> part = takeProperty(nullptr, limit - whole.size());
        if (!part) {
            m_failure = QStringLiteral("it is larger than %1 bytes").arg(limit);
            return std::nullopt;
        }
        if (part->isEmpty())
            return whole;
        whole += *part;
    }
}

bool readOffered(SelectionContents &contents, const QStringList &smallTypes,
                 const std::function<std::optional<QByteArray>(const QString &type, qsizetype limit)> &fetch)
{
    // What the owner itself offers, kept apart because "text/plain" may be added to the types
    // below without being a target that can be fetched.
    const QStringList offered = contents.types;
    for (const QString &type : smallTypes) {
        if (!offered.contains(type))
            continue;
        // A small type above 64 KiB fails the whole read; it is not skipped.
        const std::optional<QByteArray> data = fetch(type, smallLimit);
        if (!data)
            return false;
        contents.data.insert(type, *data);
    }

    for (const char *target : textTargets) {
        if (!offered.contains(QLatin1String(target)))
            continue;
        // Lets callers test for one name: an owner offering just UTF8_STRING is listed with
        // "text/plain" as well.
        if (!contents.types.contains(QStringLiteral("text/plain")))
            contents.types.append(QStringLiteral("text/plain"));
        const std::optional<QByteArray> data = fetch(QLatin1String(target), X11SelectionReader::maxBytes);
        if (!data)
            return false;
        contents.text = qstrcmp(target, "STRING") == 0 ? QString::fromLatin1(*data) : QString::fromUtf8(*data);
        break;
    }
    // Blank text does not settle it: an image offered beside it is still looked for, and the text
    // stays in the contents.
    if (contents.text && !contents.text->trimmed().isEmpty())
        return true;

    // PNG first, then any other image format Qt can read; decoded here, off the main thread.
    QStringList images;
    if (offered.contains(QStringLiteral("image/png")))
        images.append(QStringLiteral("image/png"));
    const QList<QByteArray> readable = QImageReader::supportedMimeTypes();
    for (const QString &type : offered) {
        if (type != QStringLiteral("image/png") && readable.contains(type.toLatin1()))
            images.append(type);
    }
    for (const QString &type : std::as_const(images)) {
        const std::optional<QByteArray> data = fetch(type, X11SelectionReader::maxBytes);
        if (!data)
            return false;
        // Bytes that do not decode give a null image and the next format is tried. If none
        // decodes, the read still succeeds, without an image.
        contents.image = QImage::fromData(*data);
        if (!contents.image.isNull())
            break;
    }
    return true;
}

std::optional<SelectionContents> X11SelectionReader::read(const QStringList &smallTypes, const QStringList &watched)
{
    // A general reason to start with; convert() replaces it with a more exact one.
    m_failure = QStringLiteral("the clipboard cannot be read");
    if (!isOpen())
        return std::nullopt;
    SelectionContents contents;
    X11::Reply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(m_connection, xcb_get_selection_owner(m_connection, m_clipboard), nullptr), &std::free);
    if (!owner)
        return std::nullopt;
    // An empty clipboard is a successful read with empty contents, not a failure.
    if (owner->owner == XCB_WINDOW_NONE)
        return contents; // nothing on the clipboard

    const std::optional<QByteArray> targetList = convert(m_targets, smallLimit);
    if (!targetList)
        return std::nullopt;
    // Leads from a name back to its atom, which the requests need.
    QHash<QString, xcb_atom_t> offered;
    const auto *atoms = reinterpret_cast<const xcb_atom_t *>(targetList->constData());
    // The list is bounded by its bytes (the limit above), not by its order.
    const qsizetype all = targetList->size() / qsizetype(sizeof(xcb_atom_t));
    for (qsizetype i = 0; i < std::min<qsizetype>(all, maxTargets); ++i) {
        const QString name = atomName(atoms[i]);
        // Atoms without a readable name and repeated names are left out.
        if (!name.isEmpty() && !offered.contains(name)) {
            offered.insert(name, atoms[i]);
            contents.types.append(name);
        }
    }
    if (all > maxTargets) {
        // Past the named ones, only what is wanted: found by atom, wherever it stands.
        const QSet<xcb_atom_t> present(atoms, atoms + all);
        for (const QString &name : wantedTypes(smallTypes, watched)) {
            if (offered.contains(name))
                continue;
            const xcb_atom_t a = existingAtom(name);
            if (a && present.contains(a)) {
                offered.insert(name, a);
                contents.types.append(name);
            }
        }
    }

    // Only names taken from the owner's list are passed in, so each has its atom in `offered`.
    const bool complete = readOffered(contents, smallTypes, [&](const QString &type, qsizetype limit) {
        return convert(offered.value(type), limit);
    });
    if (!complete)
        return std::nullopt;
    return contents;
}

} // namespace velta
