#pragma once

#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QStringList>

namespace velta::test {

// An MPRIS player on a test bus: it answers the Player and root properties from its
// fields, records every call it receives ("GetAll", "PlayPause", "SetPosition /t/1
// 42000000", "Set Volume 0.55", ...), and announces changes with PropertiesChanged.
class FakeMprisPlayer : public QDBusVirtualObject {
    Q_OBJECT
public:
    FakeMprisPlayer(QDBusConnection bus, const QString &busName);
    ~FakeMprisPlayer() override;

    bool isRegistered() const { return m_registered; }
    // Leaves the bus, as a player that quits.
    void quit();
    // Emits PropertiesChanged for the Player interface.
    void announce();
    // How many calls of `member` arrived.
    qsizetype count(const QString &member) const;

    QString title = QStringLiteral("Canción");
    QStringList artists{QStringLiteral("Banda")};
    QString album = QStringLiteral("Disco");
    qlonglong lengthUs = 215500000;
    qlonglong positionUs = 12250000;
    QString status = QStringLiteral("Playing");
    QString trackId = QStringLiteral("/track/1");
    QString artUrl;
    QString desktopEntry;
    double volume = 1;
    QVariantMap extraMetadata; // further Metadata entries, sent as they are
    QVariant metadataAs;       // when set, sent as Metadata instead (any D-Bus type)
    QVariant getAllAs;         // when set, GetAll's whole answer instead (any D-Bus type)
    bool hang = false;   // receive calls and never answer
    int slowAnswers = 0; // this many GetAll answers go out only after slowAnswerMs
    int slowAnswerMs = 0;
    bool refuse = false; // answer every call with an error
    QStringList calls;

    QString introspect(const QString &path) const override;
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override;

private:
    QVariantMap playerProperties() const;

    QDBusConnection m_bus;
    QString m_busName;
    bool m_registered = false;
};

} // namespace velta::test
