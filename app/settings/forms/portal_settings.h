#pragma once

#include "settings/forms/settings_form.h"
#include "settings/settings_view.h"
#include "platform/continuous_clock.h"

#include <QDateTime>

class QPushButton;
class QTimer;

namespace velta {

class PortalReceiver;

// "Portal": the receive switch (the Portal module's), the arrival side, the pairing of
// a new phone (QR, code, countdown) and forgetting every paired phone.
class PortalSettings : public SettingsForm {
    Q_OBJECT
public:
    PortalSettings(SettingsModels &models, QWidget *parent = nullptr);

    // "012345" as "012 345": the digits as they are, never a number.
    static QString groupedCode(const QString &code);
    // Minutes and seconds left until `ends`, never below zero.
    static QString countdown(ContinuousClock::time_point now, ContinuousClock::time_point ends);

private:
    void refresh();
    void tick();

    PortalReceiver &m_portal;
    Modules &m_modules;
    ToggleSwitch *m_receive;
    QComboBox *m_side;
    // The pairing section's two layouts: closed (the button) and open (code and QR).
    QWidget *m_closed;
    QWidget *m_open;
    QLabel *m_qr;
    QLabel *m_code;
    QLabel *m_countdown;
    QPushButton *m_pairButton;
    QWidget *m_lastPairedRow;
    QLabel *m_lastPaired;
    QLabel *m_forgetResult;
    QLabel *m_problem;
    QTimer *m_tick;
    bool m_forgetAsked = false;
};

} // namespace velta
