#pragma once

#include "platform/shortcut_combo.h"

#include <QObject>

#include <functional>
#include <memory>
#include <optional>

namespace velta {

class Defaults;
class GlobalHotKeyBackend;

// Owns the global shortcut: the combination (restored from "globalShortcut", the
// default Option/Alt + Space otherwise), the last failure text and the action a press runs.
class GlobalShortcutManager : public QObject {
    Q_OBJECT
public:
    static const QString refusedText;
    static const QString defaultsKey;

    GlobalShortcutManager(std::unique_ptr<GlobalHotKeyBackend> backend, Defaults &defaults, QObject *parent = nullptr);
    ~GlobalShortcutManager() override;

    std::optional<ShortcutCombo> combo() const { return m_combo; }
    std::optional<QString> error() const { return m_error; }
    bool hasAction() const { return bool(m_action); }
    void setAction(std::function<void()> action);

    // Registers and stores a combination. Without an action it does nothing. When the
    // desktop refuses it, the error is set and the shortcut that worked before stays.
    void set(const ShortcutCombo &combo);
    // Unregisters and forgets the stored combination (the next launch uses the default).
    void disable();
    // Where the shortcut does not reach on this desktop and what to do instead; empty
    // where it works from every window.
    QString reach() const;

Q_SIGNALS:
    void comboChanged();
    void errorChanged();
    void actionChanged();

private:
    void setCombo(const std::optional<ShortcutCombo> &combo);
    void setError(const std::optional<QString> &error);

    std::unique_ptr<GlobalHotKeyBackend> m_backend;
    Defaults &m_defaults;
    std::optional<ShortcutCombo> m_combo;
    std::optional<ShortcutCombo> m_registered;
    std::optional<QString> m_error;
    std::function<void()> m_action;
};

} // namespace velta
