#include "music/mpris_answer.h"

#include "platform/dbus_value.h"

#include <QHash>
#include <QStringList>

namespace velta {

namespace {

// Microseconds as players send them (x, t, i, u or d) to seconds; 0 when unreadable.
double microsecondsToSeconds(const DBusValue &value)
{
    const std::optional<double> us = value.number();
    return us ? *us / 1e6 : 0;
}

// A text a player may send as a string or an object path (the track id).
QString textOrPath(const DBusValue &value)
{
    if (value.signature() == QLatin1String("o"))
        return value.objectPath().value_or(QString());
    return value.text().value_or(QString());
}

} // namespace

std::optional<MprisAnswer> readMprisAnswer(const QDBusMessage &reply, const MprisBounds &bounds)
{
    // A reply from outside may be huge (a title of megabytes, an artist list of hundreds
    // of thousands of names, keys by the thousand) or of any type: only what is shown is
    // read, and only as the type it should have.
    static const QStringList wantedMetadata{QStringLiteral("xesam:title"), QStringLiteral("xesam:artist"),
                                            QStringLiteral("xesam:album"), QStringLiteral("mpris:length"),
                                            QStringLiteral("mpris:trackid"), QStringLiteral("mpris:artUrl")};
    static const QStringList wantedPlayer{QStringLiteral("PlaybackStatus"), QStringLiteral("Metadata"),
                                          QStringLiteral("Position")};
    const auto properties = DBusValue::first(reply, u"a{sv}", "a player's properties")
                                .properties(bounds.maxPropertyEntries, wantedPlayer)
                                .value_or(QHash<QString, DBusValue>());
    const QString status = properties.value(QStringLiteral("PlaybackStatus")).text().value_or(QString());
    if (status == QStringLiteral("Stopped"))
        return std::nullopt;
    const auto metadata = properties.value(QStringLiteral("Metadata"))
                              .properties(bounds.maxPropertyEntries, wantedMetadata)
                              .value_or(QHash<QString, DBusValue>());
    MprisAnswer a;
    a.info.title = metadata.value(QStringLiteral("xesam:title")).text().value_or(QString()).toStdString();
    if (a.info.title.empty())
        return std::nullopt;
    // One artist may come as a plain text.
    const DBusValue artist = metadata.value(QStringLiteral("xesam:artist"));
    const QStringList artists = artist.signature() == QLatin1String("s")
        ? QStringList{*artist.text()}
        : artist.texts(bounds.maxArtists).value_or(QStringList());
    a.info.artist = artists.join(QStringLiteral(", ")).toStdString();
    a.info.album = metadata.value(QStringLiteral("xesam:album")).text().value_or(QString()).toStdString();
    a.info.duration = microsecondsToSeconds(metadata.value(QStringLiteral("mpris:length")));
    a.info.elapsed = microsecondsToSeconds(properties.value(QStringLiteral("Position")));
    a.info.isPlaying = status == QStringLiteral("Playing");
    a.trackId = textOrPath(metadata.value(QStringLiteral("mpris:trackid")));
    a.artUrl = metadata.value(QStringLiteral("mpris:artUrl")).text().value_or(QString());
    // Cut here already: what the store would cut anyway need not travel further.
    auto cut = [&](std::string &text) {
        if (text.size() > bounds.maxTextBytes)
            text.resize(bounds.maxTextBytes);
    };
    cut(a.info.title);
    cut(a.info.artist);
    cut(a.info.album);
    return a;
}

} // namespace velta
