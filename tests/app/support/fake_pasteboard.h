#pragma once

#include "platform/pasteboard.h"

#include <QHash>

namespace velta::test {

// A clipboard in memory: each set…() is a new owner, as another program's copy would be,
// and tells of it as the real clipboard does.
class FakePasteboard final : public Pasteboard {
public:
    qint64 changeCount() const override { return count; }
    QStringList types() const override { return extra.keys() + (textValue ? QStringList{QStringLiteral("text/plain")} : QStringList()); }
    QByteArray data(const QString &type) const override { return extra.value(type); }
    std::optional<QString> text() const override { return textValue; }
    QImage image() const override { return imageValue; }
    void writeText(const QString &text) override { setText(text); }
    void writePng(const QByteArray &png) override
    {
        setImage(QImage::fromData(png, "PNG"));
        extra.insert(QStringLiteral("image/png"), png);
    }

    // Another program copies.
    void setText(const QString &text, const QHash<QString, QByteArray> &types = {})
    {
        replace(types);
        textValue = text;
    }
    void setImage(const QImage &image, const QHash<QString, QByteArray> &types = {})
    {
        replace(types);
        imageValue = image;
    }

    qint64 count = 100;
    std::optional<QString> textValue;
    QImage imageValue;
    QHash<QString, QByteArray> extra;

private:
    void replace(const QHash<QString, QByteArray> &types)
    {
        ++count;
        textValue.reset();
        imageValue = QImage();
        extra = types;
        // After the contents are in, as the real one tells.
        QMetaObject::invokeMethod(this, [this] { Q_EMIT changed(); }, Qt::QueuedConnection);
    }
};

} // namespace velta::test
