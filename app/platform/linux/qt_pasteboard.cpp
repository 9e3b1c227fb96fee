/*
 * Passes reads and writes straight to QClipboard and keeps no copy of the contents. The change
 * count starts at zero and grows with each dataChanged signal, so it tells a caller that something
 * changed, not what.
 */
#include "platform/linux/qt_pasteboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace velta {

namespace {

const QMimeData *contents()
{
    // The clipboard owns this object and may replace it when the contents change, so it is fetched
    // anew for each call and not kept.
    return QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
}

} // namespace

QtPasteboard::QtPasteboard(QObject *parent)
    : QObject(parent)
{
    connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, this, [this] { ++m_changeCount; });
}

QStringList QtPasteboard::types() const
{
    const QMimeData *mime = contents();
    return mime ? mime->formats() : QStringList();
}

QByteArray QtPasteboard::data(const QString &type) const
{
    const QMimeData *mime = contents();
    return mime ? mime->data(type) : QByteArray();
}

std::optional<QString> QtPasteboard::text() const
{
    const QMimeData *mime = contents();
    // No text at all gives nullopt, which a caller can tell from a copied empty string.
    if (!mime || !mime->hasText())
        return std::nullopt;
    return mime->text();
}

QImage QtPasteboard::image() const
{
    const QMimeData *mime = contents();
    if (!mime || !mime->hasImage())
        return {};
    return qvariant_cast<QImage>(mime->imageData());
}

void QtPasteboard::writeText(const QString &text)
{
    auto *mime = new QMimeData;
    mime->setText(text);
    // The clipboard takes ownership of the mime object.
    QGuiApplication::clipboard()->setMimeData(mime, QClipboard::Clipboard);
}

void QtPasteboard::writePng(const QByteArray &png)
{
    auto *mime = new QMimeData;
    mime->setData(QStringLiteral("image/png"), png);
    QGuiApplication::clipboard()->setMimeData(mime, QClipboard::Clipboard);
}

} // namespace velta
