#pragma once

#include "platform/dbus_value.h"
#include "platform/hot_key_backend.h"
#include "platform/shortcut_combo.h"

#include <QDBusConnection>
#include <QObject>

#include <memory>

class QDBusMessage;

namespace velta {

// The desktop's GlobalShortcuts portal where it has one (KDE's backend implements it):
// the desktop then delivers the shortcut from every window, Wayland ones included. The
// session is asked for once, asynchronously; until the desktop has bound the shortcut,
// and where there is no such portal, the key grab behind it (`fallback`) does the work.
class PortalHotKeyBackend final : public QObject, public GlobalHotKeyBackend {
    Q_OBJECT
public:
    static const QString shortcutId;
    // A Response's results, each value read through the gate.
    using Results = QHash<QString, DBusValue>;

    PortalHotKeyBackend(QDBusConnection bus, std::unique_ptr<GlobalHotKeyBackend> fallback, QObject *parent = nullptr);
    ~PortalHotKeyBackend() override;

    bool registerHotKey(const ShortcutCombo &combo, std::function<void()> handler) override;
    void unregister() override;
    QString reach() const override;

    // The desktop bound the shortcut; the key grab is then let go.
    bool isBound() const { return m_bound; }

private Q_SLOTS:
    void activated(const QDBusMessage &message);

private:
    // Calls `method` with a request token, and `then` with the Response's results once
    // the desktop answered it (results are empty when it refused or failed).
    void request(const QString &method, QList<QVariant> arguments, std::function<void(const Results &)> then);
    void bind();

    QDBusConnection m_bus;
    std::unique_ptr<GlobalHotKeyBackend> m_fallback;
    std::function<void()> m_handler;
    ShortcutCombo m_combo;
    QString m_session;
    bool m_asked = false;
    bool m_bound = false;
    bool m_grabbed = false;
    int m_tokens = 0;
};

} // namespace velta
