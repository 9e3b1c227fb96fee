/*
 * Turns clipboard owner changes into held contents without making the main thread wait for another
 * program. A change raises a request number under the mutex and wakes the worker, which reads the
 * selection and queues the result back to this object's thread. There it is held only if no newer
 * request and no write of ours came meanwhile. Our own writes skip the worker: what goes to
 * QClipboard is held directly.
 */
#include "platform/linux/qt/qt_pasteboard.h"

#include "platform/log.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace velta {

const QStringList &QtPasteboard::smallTypes()
{
    static const QStringList types{QStringLiteral("x-kde-passwordManagerHint")};
    return types;
}

QtPasteboard::QtPasteboard(QObject *parent, int requestTimeoutMs)
    : HeldPasteboard(parent)
    , m_timeoutMs(requestTimeoutMs)
{
    connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, this, &QtPasteboard::ownerChanged);
    m_reader = std::make_unique<X11SelectionReader>(m_timeoutMs);
    // Started last: work() uses the reader as soon as it runs.
    m_worker = std::thread([this] { work(); });
}

QtPasteboard::~QtPasteboard()
{
    {
        std::lock_guard lock(m_mutex);
        // Set under the mutex, so the worker cannot miss it between testing its condition and
        // going to sleep.
        m_stopping = true;
        if (m_reader)
            m_reader->interrupt();
    }
    m_wake.notify_all();
    // The worker uses the reader, the mutex and this object, so it has to end before the members
    // go.
    m_worker.join();
}

void QtPasteboard::ownerChanged()
{
    // Our own writes are known already and would be served by this very thread.
    if (QGuiApplication::clipboard()->ownsClipboard())
        return;
    {
        std::lock_guard lock(m_mutex);
        ++m_requested;
    }
    m_wake.notify_all();
}

void QtPasteboard::watchTypes(const QStringList &types)
{
    std::lock_guard lock(m_mutex);
    m_watched = types;
}

void QtPasteboard::work()
{
    X11SelectionReader &reader = *m_reader;
    quint64 done = 0;
    for (;;) {
        quint64 request = 0;
        {
            std::unique_lock lock(m_mutex);
            // Numbers rather than a flag let changes during a read collapse: with done at 3 and
            // m_requested at 6, the next turn reads once, as request 6.
            m_wake.wait(lock, [&] { return m_stopping || m_requested != done; });
            if (m_stopping)
                break;
            request = done = m_requested;
        }
        QStringList watched;
        {
            std::lock_guard lock(m_mutex);
            watched = m_watched;
        }
        std::optional<SelectionContents> contents = reader.read(smallTypes(), watched);
        if (!contents) {
            // The request already counts as done, so a failed read is not repeated; the next owner
            // change brings the next one.
            qCInfo(lcApp) << "a copy was skipped:" << reader.lastFailure();
            continue;
        }
        QMetaObject::invokeMethod(this, [this, c = std::move(*contents), request] { arrived(c, request); },
                                  Qt::QueuedConnection);
    }
}

void QtPasteboard::arrived(const SelectionContents &contents, quint64 request)
{
    {
        std::lock_guard lock(m_mutex);
        // A newer owner came meanwhile: its own read follows.
        if (request != m_requested)
            return;
    }
    if (QGuiApplication::clipboard()->ownsClipboard())
        return; // we wrote since
    hold(contents);
}

SelectionContents QtPasteboard::putText(const QString &text)
{
    auto *mime = new QMimeData;
    mime->setText(text);
    // The clipboard takes ownership of the mime object.
    QGuiApplication::clipboard()->setMimeData(mime, QClipboard::Clipboard);
    return {{QStringLiteral("text/plain")}, {}, text, {}, {}};
}

SelectionContents QtPasteboard::putPng(const QByteArray &png)
{
    auto *mime = new QMimeData;
    mime->setData(QStringLiteral("image/png"), png);
    QGuiApplication::clipboard()->setMimeData(mime, QClipboard::Clipboard);
    // Held encoded: offering the bytes costs nothing, and a large image is never decoded
    // on the main thread for it.
    return {{QStringLiteral("image/png")}, {}, std::nullopt, QImage(), png};
}

void QtPasteboard::writeText(const QString &text)
{
    hold(putText(text));
}

void QtPasteboard::writePng(const QByteArray &png)
{
    hold(putPng(png));
}

} // namespace velta
