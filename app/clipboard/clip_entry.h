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
        QByteArray image; // PNG bytes, for image; empty while they rest on disk only
        // For an image: the SHA-256 of its PNG bytes and their count, known without them.
        QByteArray digest;
        qsizetype imageSize = 0;

        static Content ofText(QString text) { return {Kind::text, std::move(text), {}, {}, 0}; }
        static Content ofImage(QByteArray png);
        bool isText() const { return kind == Kind::text; }
        // What the content weighs in the history's bound.
        qsizetype bytes() const { return kind == Kind::text ? text.size() * 2 : imageSize; }
        bool operator==(const Content &other) const
        {
            if (kind != other.kind)
                return false;
            if (kind == Kind::text)
                return text == other.text;
            return !digest.isEmpty() && !other.digest.isEmpty() ? digest == other.digest : image == other.image;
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

    // One entry of the history's folder: the object of encode(), an image's bytes left
    // out (they rest in a file of their own) and its "digest" (hex) and "imageSize" added.
    static QByteArray encodeOne(const ClipEntry &entry);
    static std::optional<ClipEntry> decodeOne(const QByteArray &json, QString *error = nullptr);
};

} // namespace velta
