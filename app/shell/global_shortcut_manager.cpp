/*
 * Keeps three things in step: the combination shown to the user, the one the backend holds and the
 * one in the defaults. The constructor only loads a combination; nothing is registered until
 * setAction() has supplied an action and set() is called. A successful set() updates all three, a
 * refused one leaves the shown and stored combinations alone, and disable() clears them all. The
 * change signals for the combination and the error fire on real changes only.
 */
#include "shell/global_shortcut_manager.h"

#include "platform/defaults.h"
#include "platform/hot_key_backend.h"
#include "platform/log.h"

namespace velta {

const QString GlobalShortcutManager::refusedText =
    QString::fromUtf8("El sistema no concedió ese atajo: otro programa ya lo usa (en muchos escritorios Alt+Espacio "
                      "abre el menú de la ventana). Elige otra combinación con «Cambiar…», o crea en los ajustes de "
                      "teclado del escritorio un atajo que ejecute «velta --alternar»: ") +
    desktopShortcutPlaces() + u'.';
const QString GlobalShortcutManager::defaultsKey = QStringLiteral("globalShortcut");

GlobalShortcutManager::GlobalShortcutManager(std::unique_ptr<GlobalHotKeyBackend> backend, Defaults &defaults,
                                             QObject *parent)
    : QObject(parent)
    , m_backend(std::move(backend))
    , m_defaults(defaults)
{
    // A missing value, data that fromJson() rejects and an unusable combination all end in
    // defaultCombo(). The stored data is not rewritten here.
    std::optional<QByteArray> stored = defaults.data(defaultsKey);
    std::optional<ShortcutCombo> restored = stored ? ShortcutCombo::fromJson(*stored) : std::nullopt;
    // A hand-edited bare key would be grabbed for the whole desktop: only what the
    // recorder could have captured is restored.
    if (restored && !restored->isUsable()) {
        qCInfo(lcShortcut) << "stored shortcut is not usable, using the default:" << restored->label();
        restored.reset();
    }
    m_combo = restored.value_or(ShortcutCombo::defaultCombo());
}

GlobalShortcutManager::~GlobalShortcutManager()
{
    m_backend->unregister();
}

void GlobalShortcutManager::setAction(std::function<void()> action)
{
    // Only keeps the action; set() is what hands it to the backend, so that call has to follow.
    m_action = std::move(action);
    Q_EMIT actionChanged();
}

void GlobalShortcutManager::set(const ShortcutCombo &combo)
{
    if (!m_action)
        return;
    if (m_backend->registerHotKey(combo, m_action)) {
        // This is what a later refusal falls back to, so it changes only once the backend has
        // accepted the combination.
        m_registered = combo;
        setCombo(combo);
        setError(std::nullopt);
        m_defaults.set(defaultsKey, combo.toJson());
        return;
    }
    qCWarning(lcShortcut).noquote()
        << "shortcut refused:" << combo.label()
        << "(another program holds it). Choose another combination in the settings' shortcut form, or bind "
           "`velta --alternar` in the desktop's keyboard settings (GNOME: Settings › Keyboard › View and "
           "Customize Shortcuts › Custom Shortcuts; KDE: System Settings › Shortcuts › Add New › Command or "
           "Script).";
    setError(refusedText);
    // The backend let go of the working shortcut while trying; take it back so the
    // user is not left without one.
    if (m_registered && !m_backend->registerHotKey(*m_registered, m_action)) {
        qCWarning(lcShortcut) << "the previous shortcut could not be restored";
        m_registered.reset();
    }
}

QString GlobalShortcutManager::reach() const
{
    return m_backend->reach();
}

void GlobalShortcutManager::disable()
{
    m_backend->unregister();
    // Without this reset a later refused set() would register the disabled combination again.
    m_registered.reset();
    setCombo(std::nullopt);
    m_defaults.remove(defaultsKey);
}

void GlobalShortcutManager::setCombo(const std::optional<ShortcutCombo> &combo)
{
    if (m_combo != combo) {
        m_combo = combo;
        Q_EMIT comboChanged();
    }
}

void GlobalShortcutManager::setError(const std::optional<QString> &error)
{
    if (m_error != error) {
        m_error = error;
        Q_EMIT errorChanged();
    }
}

} // namespace velta
