#include "platform/linux/dbus/portal_hot_key_backend.h"

#include "platform/dbus_value.h"
#include "platform/key_codes.h"
#include "platform/log.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

#include <X11/keysym.h>

#include <algorithm>
#include <memory>

namespace {

// One entry of BindShortcuts' a(sa{sv}).
struct PortalShortcut {
    QString id;
    QVariantMap properties;
};

QDBusArgument &operator<<(QDBusArgument &argument, const PortalShortcut &shortcut)
{
    argument.beginStructure();
    argument << shortcut.id << shortcut.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, PortalShortcut &shortcut)
{
    argument.beginStructure();
    argument >> shortcut.id >> shortcut.properties;
    argument.endStructure();
    return argument;
}

} // namespace

Q_DECLARE_METATYPE(PortalShortcut)

namespace velta {

using PortalResults = PortalHotKeyBackend::Results;

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString shortcutsInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
// A desktop that answers later than this has no portal worth waiting for.
constexpr int portalCallTimeoutMs = 3000;
// Read of a portal's answer at most: entries of its results, shortcuts it lists.
constexpr qsizetype maxResults = 256;
constexpr qsizetype maxShortcuts = 1024;

// XKB's name of the keys the recorder can capture.
QString keysymName(std::uint32_t keysym)
{
    switch (keysym) {
    case XK_space: return QStringLiteral("space");
    case XK_Return: return QStringLiteral("Return");
    case XK_Tab: return QStringLiteral("Tab");
    case XK_Escape: return QStringLiteral("Escape");
    case XK_BackSpace: return QStringLiteral("BackSpace");
    case XK_Left: return QStringLiteral("Left");
    case XK_Right: return QStringLiteral("Right");
    case XK_Up: return QStringLiteral("Up");
    case XK_Down: return QStringLiteral("Down");
    default:
        break;
    }
    if (keysym >= XK_F1 && keysym <= XK_F35)
        return QStringLiteral("F%1").arg(keysym - XK_F1 + 1);
    // Letters and digits are named by themselves.
    return QString(QChar(char16_t(keysym)));
}

// The portal's own spelling of a trigger ("ALT+space"), from the shared key table.
QString preferredTrigger(const ShortcutCombo &combo)
{
    QStringList parts;
    if (combo.carbonModifiers & KeyCodes::controlMask)
        parts << QStringLiteral("CTRL");
    if (combo.carbonModifiers & KeyCodes::optionMask)
        parts << QStringLiteral("ALT");
    if (combo.carbonModifiers & KeyCodes::shiftMask)
        parts << QStringLiteral("SHIFT");
    if (combo.carbonModifiers & KeyCodes::commandMask)
        parts << QStringLiteral("LOGO");
    const KeyCodeEntry *entry = KeyCodes::byKeyCode(combo.keyCode);
    if (!entry)
        return {};
    parts << keysymName(entry->keysym);
    return parts.join(u'+');
}

// Waits for one request's Response signal, then hands over its results and goes.
class ShortcutPortalRequest : public QObject {
    Q_OBJECT
public:
    ShortcutPortalRequest(std::function<void(const PortalResults &)> then, QObject *parent)
        : QObject(parent)
        , m_then(std::move(then))
    {
    }

    // No Response will come: the request ends without results.
    void fail() { finish({}); }

public Q_SLOTS:
    // Response (ua{sv}); any other shape is no answer.
    void response(const QDBusMessage &message)
    {
        const auto args = DBusValue::arguments(message, u"ua{sv}", "a shortcuts portal Response");
        if (!args || args->at(0).number() != 0)
            return finish({});
        finish(args->at(1).properties(maxResults).value_or(PortalResults()));
    }

private:
    void finish(const PortalResults &results)
    {
        std::function<void(const PortalResults &)> then = std::move(m_then);
        m_then = nullptr;
        deleteLater();
        if (then)
            then(results);
    }

    std::function<void(const PortalResults &)> m_then;
};

// The Response of BindShortcuts lists the shortcuts the desktop bound; only ours in it
// means the desktop delivers it.
bool boundOurs(const PortalResults &results)
{
    const auto list = results.value(QStringLiteral("shortcuts")).items(u"a(sa{sv})", maxShortcuts);
    if (!list)
        return false;
    return std::any_of(list->begin(), list->end(), [](const DBusValue &shortcut) {
        const auto fields = shortcut.fields(u"(sa{sv})");
        return fields && fields->at(0).text() == PortalHotKeyBackend::shortcutId;
    });
}

} // namespace

const QString PortalHotKeyBackend::shortcutId = QStringLiteral("alternar-isla");

PortalHotKeyBackend::PortalHotKeyBackend(QDBusConnection bus, std::unique_ptr<GlobalHotKeyBackend> fallback,
                                         QObject *parent)
    : QObject(parent)
    , m_bus(std::move(bus))
    , m_fallback(std::move(fallback))
{
    qDBusRegisterMetaType<PortalShortcut>();
    qDBusRegisterMetaType<QList<PortalShortcut>>();
}

PortalHotKeyBackend::~PortalHotKeyBackend() = default;

bool PortalHotKeyBackend::registerHotKey(const ShortcutCombo &combo, std::function<void()> handler)
{
    m_handler = std::move(handler);
    m_combo = combo;
    if (m_bound) {
        bind();
        return true;
    }
    const bool grabbed = m_fallback->registerHotKey(combo, [this] {
        if (m_handler)
            m_handler();
    });
    m_grabbed = grabbed;
    if (!m_asked && m_bus.isConnected()) {
        m_asked = true;
        // Activations come as a signal of the portal object; listen before asking.
        m_bus.connect(portalService, portalPath, shortcutsInterface, QStringLiteral("Activated"), this,
                      SLOT(activated(QDBusMessage)));
        request(QStringLiteral("CreateSession"), {QVariantMap{{QStringLiteral("session_handle_token"), QStringLiteral("velta")}}},
                [this](const PortalResults &results) {
                    // A string by the portal's word, an object path from some desktops.
                    const DBusValue handle = results.value(QStringLiteral("session_handle"));
                    m_session = handle.signature() == QLatin1String("o") ? handle.objectPath().value_or(QString())
                                                                        : handle.text().value_or(QString());
                    if (m_session.isEmpty()) {
                        if (m_grabbed)
                            qCInfo(lcShortcut) << "no global shortcuts portal: the key grab stands";
                        return;
                    }
                    bind();
                });
    }
    return grabbed;
}

void PortalHotKeyBackend::bind()
{
    QVariantMap properties{{QStringLiteral("description"), QStringLiteral("Abrir o cerrar la isla de Velta")}};
    const QString trigger = preferredTrigger(m_combo);
    if (!trigger.isEmpty())
        properties.insert(QStringLiteral("preferred_trigger"), trigger);
    const QList<PortalShortcut> shortcuts{{shortcutId, properties}};
    request(QStringLiteral("BindShortcuts"),
            {QVariant::fromValue(QDBusObjectPath(m_session)), QVariant::fromValue(shortcuts), QString()},
            [this](const PortalResults &results) {
                if (!boundOurs(results)) {
                    // KDE's portal answers with an empty list when its user has not (yet)
                    // accepted the shortcut: the desktop delivers nothing then.
                    qCInfo(lcShortcut).noquote() << "the desktop did not bind the shortcut:"
                                                 << (m_grabbed ? QStringLiteral("the key grab stands")
                                                               : QStringLiteral("the key grab was refused too"));
                    return;
                }
                m_bound = true;
                // The desktop delivers it now, also while an X11 window has the focus.
                m_fallback->unregister();
                qCInfo(lcShortcut) << "the shortcut is delivered by the desktop's global shortcuts portal";
            });
}

void PortalHotKeyBackend::request(const QString &method, QList<QVariant> arguments,
                                  std::function<void(const PortalResults &)> then)
{
    const QString token = QStringLiteral("velta%1").arg(++m_tokens);
    // The portal names the request after our bus name and the token; its Response is
    // listened for before the call, so it cannot come first.
    QString sender = m_bus.baseService().mid(1);
    sender.replace(u'.', u'_');
    const QString requestPath = portalPath + QStringLiteral("/request/") + sender + u'/' + token;
    auto *answer = new ShortcutPortalRequest(std::move(then), this);
    m_bus.connect(portalService, requestPath, QStringLiteral("org.freedesktop.portal.Request"),
                  QStringLiteral("Response"), answer, SLOT(response(QDBusMessage)));

    QVariantMap options{{QStringLiteral("handle_token"), token}};
    if (!arguments.isEmpty() && arguments.constLast().metaType() == QMetaType::fromType<QVariantMap>())
        options.insert(arguments.takeLast().toMap());
    arguments << options;
    QDBusMessage call = QDBusMessage::createMethodCall(portalService, portalPath, shortcutsInterface, method);
    call.setArguments(arguments);
    call.setAutoStartService(false);
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, portalCallTimeoutMs), answer);
    connect(watcher, &QDBusPendingCallWatcher::finished, answer, [answer, watcher] {
        // No such portal, or it refused the call: no Response will come.
        if (watcher->isError())
            answer->fail();
    });
}

void PortalHotKeyBackend::unregister()
{
    m_fallback->unregister();
    m_handler = nullptr;
}

QString PortalHotKeyBackend::reach() const
{
    if (m_bound)
        return QString::fromUtf8("El escritorio entrega el atajo desde cualquier ventana (portal de atajos "
                                 "globales); puedes cambiarlo en sus ajustes de teclado.");
    return m_fallback->reach();
}

void PortalHotKeyBackend::activated(const QDBusMessage &message)
{
    const auto arguments = DBusValue::arguments(message, u"osta{sv}", "a shortcuts portal Activated");
    if (!arguments || arguments->at(1).text() != shortcutId || arguments->at(0).objectPath() != m_session)
        return;
    if (m_handler) {
        std::function<void()> handler = m_handler;
        handler();
    }
}

} // namespace velta

#include "portal_hot_key_backend.moc"
