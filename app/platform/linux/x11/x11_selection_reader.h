#pragma once

#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include <xcb/xcb.h>

namespace velta {

// What the CLIPBOARD selection's owner offered at one moment.
struct SelectionContents {
    QStringList types;                // the targets, as their atom names ("text/plain" added for text)
    QHash<QString, QByteArray> data;  // the contents of the small types asked for by name
    std::optional<QString> text;
    QImage image;
    // Our own image, kept encoded: decoded only if asked for (image() of the holder).
    QByteArray png;
};

// Fills `contents` (whose types are what the owner offers) the way every clipboard
// reader does: the small types asked for, then the text, else the first image Qt can
// decode. `fetch` returns one type's bytes within `limit`, none when the owner failed
// to hand them over, which fails the whole read.
bool readOffered(SelectionContents &contents, const QStringList &smallTypes,
                 const std::function<std::optional<QByteArray>(const QString &type, qsizetype limit)> &fetch);

// Reads the CLIPBOARD selection over an X connection of its own, each request to the
// owner limited in time, so an owner that never answers costs one timeout on the thread
// that reads, never the main thread. Blocking: use it from one worker thread.
class X11SelectionReader {
public:
    static constexpr int requestTimeoutMs = 1000;
    static constexpr qsizetype maxBytes = 16 * 1024 * 1024;

    explicit X11SelectionReader(int timeoutMs = requestTimeoutMs);
    ~X11SelectionReader();
    X11SelectionReader(const X11SelectionReader &) = delete;
    X11SelectionReader &operator=(const X11SelectionReader &) = delete;

    bool isOpen() const { return m_window != 0; }
    // The current contents, with the data of `smallTypes` when offered; none when the
    // owner did not answer in time, refused, or there is no owner. The types are named
    // from the first 256 offered; past them only the wanted ones (small, text, images,
    // `watched`) are looked for, anywhere in the list.
    std::optional<SelectionContents> read(const QStringList &smallTypes, const QStringList &watched = {});
    // Makes a read under way give up at once; callable from any thread.
    void interrupt();
    // Why the last read() gave none, for the log.
    QString lastFailure() const { return m_failure; }

private:
    xcb_atom_t atom(const char *name);
    QString atomName(xcb_atom_t atom);
    xcb_atom_t existingAtom(const QString &name);
    static QStringList wantedTypes(const QStringList &smallTypes, const QStringList &watched);
    std::optional<QByteArray> convert(xcb_atom_t target, qsizetype limit);
    xcb_generic_event_t *waitFor(bool (*match)(xcb_generic_event_t *, const X11SelectionReader &), qint64 deadline);
    std::optional<QByteArray> takeProperty(bool *incr, qsizetype limit);

    int m_timeoutMs;
    xcb_connection_t *m_connection = nullptr;
    xcb_window_t m_window = 0;
    int m_wake[2] = {-1, -1};
    xcb_atom_t m_clipboard = 0, m_targets = 0, m_property = 0, m_incr = 0;
    xcb_atom_t m_target = 0; // of the request under way
    QHash<xcb_atom_t, QString> m_names;
    QHash<QString, xcb_atom_t> m_atoms; // wanted names the server knows
    QString m_failure;
};

} // namespace velta
