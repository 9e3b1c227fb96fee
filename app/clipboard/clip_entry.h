#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

namespace velta {

// One thing the user copied: text (trimmed, at most 20,000 graphemes) or PNG bytes.
struct ClipEntry {
    struct Content {
        enum class Kind { text, image };
        Kind kind = Kind::text;
        QString text;     // for text
        QByteArray image; // PNG bytes, for image

        static Content ofText(QString text) { return {Kind::text, std::move(text), {}}; }
        static Content ofImage(QByteArray png) { return {Kind::image, {}, std::move(png)}; }
        bool isText() const { return kind == Kind::text; }
        bool operator==(const Content &other) const
        {
            return kind == other.kind && (kind == Kind::text ? text == other.text : image == other.image);
        }
    };

    QUuid id;
    QDateTime date; // millisecond precision
    Content content;
    std::optional<QString> sourceBundleID;

    bool operator==(const ClipEntry &other) const = default;

    // The history file's JSON: an array of entries, newest first. Keys in the order id,
    // date (seconds since 2001-01-01 UTC), content ({"text":{"_0":…}} or
    // {"image":{"_0":base64}}), sourceBundleID (left out when none).
    static QByteArray encode(const QList<ClipEntry> &entries);
    // Any key order is read; a missing id, date or content, a content with other than
    // one key, or any malformed entry fails the whole array (the error says why).
    static std::optional<QList<ClipEntry>> decode(const QByteArray &json, QString *error = nullptr);
};

} // namespace velta
