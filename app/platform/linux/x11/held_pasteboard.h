#pragma once

#include "platform/linux/x11/x11_selection_reader.h"
#include "platform/pasteboard.h"

namespace velta {

// A pasteboard that answers from contents read ahead (on a thread of its own) rather than
// asking the owner at each call: the getters, the change count and the news of a change.
class HeldPasteboard : public Pasteboard {
    Q_OBJECT
public:
    using Pasteboard::Pasteboard;

    qint64 changeCount() const final { return m_changeCount; }
    QStringList types() const final { return m_contents.types; }
    QByteArray data(const QString &type) const final { return m_contents.data.value(type); }
    std::optional<QString> text() const final { return m_contents.text; }
    QImage image() const final
    {
        if (m_contents.image.isNull() && !m_contents.png.isEmpty())
            return QImage::fromData(m_contents.png, "PNG");
        return m_contents.image;
    }

protected:
    // New contents, read or written by us: the count grows and `changed` is sent.
    void hold(SelectionContents contents)
    {
        m_contents = std::move(contents);
        ++m_changeCount;
        Q_EMIT changed();
    }

private:
    qint64 m_changeCount = 0;
    SelectionContents m_contents;
};

} // namespace velta
