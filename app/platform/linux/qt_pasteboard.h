#pragma once

#include "platform/pasteboard.h"

#include <QObject>

namespace velta {

// The clipboard through QClipboard. On X11 Qt follows the CLIPBOARD selection's owner
// through XFixes selection-owner events and reports each new owner (and our own writes)
// as dataChanged, which is what the change count counts.
class QtPasteboard final : public QObject, public Pasteboard {
    Q_OBJECT
public:
    explicit QtPasteboard(QObject *parent = nullptr);

    qint64 changeCount() const override { return m_changeCount; }
    QStringList types() const override;
    QByteArray data(const QString &type) const override;
    std::optional<QString> text() const override;
    QImage image() const override;
    void writeText(const QString &text) override;
    void writePng(const QByteArray &png) override;

private:
    qint64 m_changeCount = 0;
};

} // namespace velta
