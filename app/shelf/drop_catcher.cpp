/*
 * Tracks whether a drag is inside the rectangle and passes a drop's local files on through the
 * callbacks given at construction.
 */
#include "shelf/drop_catcher.h"

#include <QMimeData>

namespace velta {

DropCatcher::DropCatcher(const QRectF &over, OnEnter onEnter, OnDrop onDrop, QObject *parent)
    : QObject(parent)
    , m_frame(over)
    , m_onEnter(std::move(onEnter))
    , m_onDrop(std::move(onDrop))
{
}

bool DropCatcher::dragEntered(const QMimeData &mime)
{
    if (!m_inside) {
        m_inside = true;
        if (m_onEnter)
            m_onEnter();
    }
    return mime.hasUrls();
}

bool DropCatcher::dropped(const QMimeData &mime)
{
    // A drop ends the drag without needing dragLeft, so the next entry calls onEnter again.
    m_inside = false;
    QList<QUrl> files;
    for (const QUrl &url : mime.urls())
        if (url.isLocalFile())
            files.append(url);
    if (m_onDrop)
        m_onDrop(files);
    return !files.isEmpty();
}

} // namespace velta
