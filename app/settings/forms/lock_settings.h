#pragma once

#include "settings/forms/settings_form.h"
#include "settings/settings_view.h"

class QMessageBox;
class QPushButton;

namespace velta {

class VeltaLock;

// "Velta Lock": the lock of the private pages, its auto-lock delay, locking at once,
// the face and the wipe of the private data. While the lock is on and locked, turning it
// off or changing the face asks the owner first.
class LockSettings : public SettingsForm {
    Q_OBJECT
public:
    static constexpr std::array<int, 4> minuteOptions{1, 5, 15, 60};

    LockSettings(SettingsModels &models, QWidget *parent = nullptr);

    bool confirmWipe() const { return m_confirm != nullptr; }
    // The confirmation while it shows, else null.
    QMessageBox *confirmation() const { return m_confirm; }

private:
    void refresh();
    // Runs `change` at once, or after the owner's password or fingerprint while the lock
    // is on and locked; a refused check changes nothing.
    void guarded(const QString &reason, std::function<void()> change);
    void enroll();
    void askWipe();

    Services &m_services;
    VeltaLock &m_lock;
    ToggleSwitch *m_enabled;
    QComboBox *m_minutes;
    QPushButton *m_lockNow;
    QWidget *m_faceRow;
    QPushButton *m_enroll;
    QPushButton *m_reenroll;
    QPushButton *m_forget;
    QLabel *m_error;
    QMessageBox *m_confirm = nullptr;
};

} // namespace velta
