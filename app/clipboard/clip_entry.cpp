/*
 * Turns clipboard entries into JSON bytes and back. Writing builds the text by hand, which fixes
 * the key order; reading parses with nlohmann::json and passes each object through entryFrom,
 * shared by the list and single-entry forms. A failed check throws DecodeError, which decode and
 * decodeOne catch and turn into an empty optional plus a message. Nothing here keeps state between
 * calls.
 */
#include "clipboard/clip_entry.h"

#include <QCryptographicHash>

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>

namespace velta {

namespace {

// Seconds between the Unix epoch and 2001-01-01 00:00:00 UTC.
constexpr qint64 referenceOffsetMs = 978307200000LL;

void appendJsonString(QByteArray &out, const QString &text)
{
    // dump() escapes the text and adds the surrounding quotes, so callers append none of their
    // own.
    const std::string escaped = nlohmann::json(text.toStdString()).dump();
    out.append(escaped.data(), qsizetype(escaped.size()));
}

void appendNumber(QByteArray &out, double value)
{
    char buffer[64];
    // Gives the shortest digits that read back as the same double, whatever the locale; 64 bytes
    // are more than that form can need.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr - buffer);
}

struct DecodeError {
    std::string message;
};

// Being noreturn, it lets entryFrom use an iterator or value straight after its check without an
// else branch.
[[noreturn]] void fail(std::string message) { throw DecodeError{std::move(message)}; }

ClipEntry entryFrom(const nlohmann::json &object)
{
    if (!object.is_object())
        fail("expected an object for an entry");
    ClipEntry entry;

    auto id = object.find("id");
    if (id == object.end())
        fail("missing key \"id\"");
    if (!id->is_string())
        fail("\"id\" is not a string");
    entry.id = QUuid::fromString(QString::fromStdString(id->get<std::string>()));
    // fromString also takes the 38-character form in braces; the length test admits only the bare
    // 36-character form that encode writes. An all-zero UUID is refused as null.
    if (entry.id.isNull() || id->get<std::string>().size() != 36)
        fail("\"id\" is not a UUID");

    auto date = object.find("date");
    if (date == object.end())
        fail("missing key \"date\"");
    if (!date->is_number())
        fail("\"date\" is not a number");
    const double seconds = date->get<double>();
    // The bound keeps seconds * 1000 within 1e15, so llround and the added offset fit in 64 bits.
    if (!std::isfinite(seconds) || std::abs(seconds) > 1e12)
        fail("\"date\" is out of range");
    // Rounding, not truncating, restores the exact millisecond after the trip through a double:
    // 0.5 becomes 500, then 978307200500 ms since the Unix epoch.
    entry.date = QDateTime::fromMSecsSinceEpoch(std::llround(seconds * 1000) + referenceOffsetMs, Qt::UTC);

    auto content = object.find("content");
    if (content == object.end())
        fail("missing key \"content\"");
    if (!content->is_object())
        fail("\"content\" is not an object");
    if (content->size() != 1)
        fail("Invalid number of keys found, expected one.");
    // Safe to dereference only because the size was checked to be one; the single key names the
    // kind.
    const auto only = content->begin();
    const std::string kind = only.key();
    const nlohmann::json &wrapper = only.value();
    if (!wrapper.is_object() || !wrapper.contains("_0"))
        fail("missing key \"_0\" in \"content\"");
    const nlohmann::json &payload = wrapper.at("_0");
    if (!payload.is_string())
        fail("the payload is not a string");
    const std::string &value = payload.get_ref<const std::string &>();
    if (kind == "text") {
        entry.content = ClipEntry::Content::ofText(QString::fromStdString(value));
    } else if (kind == "image") {
        // fromRawData wraps the parsed string without copying it; that string belongs to the JSON
        // object, which outlives this call. The decoded bytes are a buffer of their own.
        auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromRawData(value.data(), qsizetype(value.size())),
                                                      QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded)
            fail("the image is not Base64");
        entry.content = ClipEntry::Content::ofImage(std::move(decoded.decoded));
        auto digest = object.find("digest");
        if (digest != object.end()) {
            if (!digest->is_string())
                fail("\"digest\" is not a string");
            // Replaces the digest ofImage has just computed: encodeOne leaves the payload empty,
            // so the hash and count of the real image must come from these two keys. One without
            // the other is refused.
            entry.content.digest = QByteArray::fromHex(QByteArray::fromStdString(digest->get<std::string>()));
            auto size = object.find("imageSize");
            if (size == object.end() || !size->is_number_unsigned())
                fail("missing key \"imageSize\"");
            entry.content.imageSize = qsizetype(size->get<std::uint64_t>());
        }
    } else {
        fail("unknown content \"" + kind + "\"");
    }

    auto source = object.find("sourceBundleID");
    // An explicit null counts as no source, the same as a missing key.
    if (source != object.end() && !source->is_null()) {
        if (!source->is_string())
            fail("\"sourceBundleID\" is not a string");
        entry.sourceBundleID = QString::fromStdString(source->get<std::string>());
    }
    return entry;
}

} // namespace

ClipEntry::Content ClipEntry::Content::ofImage(QByteArray png)
{
    QByteArray digest = QCryptographicHash::hash(png, QCryptographicHash::Sha256);
    // Taken before the return, where png is moved from and would no longer give its size.
    const qsizetype size = png.size();
    return {Kind::image, {}, std::move(png), std::move(digest), size};
}

QByteArray ClipEntry::encode(const QList<ClipEntry> &entries)
{
    qsizetype size = 2;
    // An estimate to avoid regrowing: a UTF-16 unit takes at most 3 bytes in UTF-8, and Base64
    // turns each started group of 3 bytes into 4, so 4 bytes give 8. Escapes may exceed it; append
    // then grows the buffer.
    for (const ClipEntry &e : entries)
        size += 160 + (e.content.isText() ? e.content.text.size() * 3 : (e.content.image.size() + 2) / 3 * 4);
    QByteArray out;
    out.reserve(size);
    out.append('[');
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const ClipEntry &e = entries[i];
        if (i > 0)
            out.append(',');
        out.append("{\"id\":\"");
        out.append(e.id.toString(QUuid::WithoutBraces).toUpper().toLatin1());
        out.append("\",\"date\":");
        appendNumber(out, double(e.date.toMSecsSinceEpoch() - referenceOffsetMs) / 1000.0);
        if (e.content.isText()) {
            out.append(",\"content\":{\"text\":{\"_0\":");
            appendJsonString(out, e.content.text);
            out.append("}}");
        } else {
            out.append(",\"content\":{\"image\":{\"_0\":\"");
            out.append(e.content.image.toBase64());
            out.append("\"}}");
        }
        if (e.sourceBundleID) {
            out.append(",\"sourceBundleID\":");
            appendJsonString(out, *e.sourceBundleID);
        }
        out.append('}');
    }
    out.append(']');
    return out;
}

std::optional<QList<ClipEntry>> ClipEntry::decode(const QByteArray &json, QString *error)
{
    auto report = [error](const std::string &message) {
        if (error)
            *error = QString::fromStdString(message);
        return std::nullopt;
    };
    // The false turns parse exceptions off; bad input yields a discarded value, tested next.
    const nlohmann::json document = nlohmann::json::parse(json.constData(), json.constData() + json.size(), nullptr, false);
    if (document.is_discarded())
        return report("not JSON");
    if (!document.is_array())
        return report("expected an array of entries");
    QList<ClipEntry> entries;
    entries.reserve(qsizetype(document.size()));
    try {
        for (const nlohmann::json &item : document)
            entries.append(entryFrom(item));
    } catch (const DecodeError &e) {
        // Entries already decoded are dropped with the list, so a caller gets all of them or none.
        return report(e.message);
    }
    return entries;
}

QByteArray ClipEntry::encodeOne(const ClipEntry &entry)
{
    ClipEntry bare = entry;
    // Clears only the copy; the caller's entry keeps its bytes, and encode then writes an empty
    // payload.
    bare.content.image.clear();
    QByteArray out = encode({bare});
    // Strips the array down to one object left open, so further keys can follow "content" or
    // "sourceBundleID"; the closing brace is put back at the end. This relies on encode adding no
    // whitespace.
    out.chop(2); // "}]"
    out.remove(0, 1);
    if (!entry.content.isText()) {
        out.append(",\"digest\":\"");
        out.append(entry.content.digest.toHex());
        out.append("\",\"imageSize\":");
        out.append(QByteArray::number(entry.content.imageSize));
    }
    out.append('}');
    return out;
}

std::optional<ClipEntry> ClipEntry::decodeOne(const QByteArray &json, QString *error)
{
    const nlohmann::json document = nlohmann::json::parse(json.constData(), json.constData() + json.size(), nullptr, false);
    if (document.is_discarded()) {
        if (error)
            *error = QStringLiteral("not JSON");
        return std::nullopt;
    }
    try {
        ClipEntry entry = entryFrom(document);
        // A SHA-256 is 32 bytes, or 64 hex digits in the file; a stored digest that decodes to
        // another length is refused.
        if (!entry.content.isText() && entry.content.digest.size() != 32)
            fail("an image entry without its digest");
        return entry;
    } catch (const DecodeError &e) {
        if (error)
            *error = QString::fromStdString(e.message);
    }
    return std::nullopt;
}

} // namespace velta
