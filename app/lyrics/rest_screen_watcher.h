#pragma once

#include <QObject>
#include <QTimer>

#include <functional>

namespace velta {

class Defaults;
class NowPlayingStore;

// Opens the lyrics stage as a rest screen when music plays and the user has not touched
// the computer for "restScreen.minutes" (at least 1) while "restScreen.enabled" holds.
// Both settings are read at every check, every 15 s while music plays (nothing ticks
// while it does not), so a change takes effect at the next one. Main thread only.
class RestScreenWatcher : public QObject {
    Q_OBJECT
public:
    // Seconds since the user's last input.
    using IdleSource = std::function<double()>;

    static inline const QString enabledKey = QStringLiteral("restScreen.enabled");
    static inline const QString minutesKey = QStringLiteral("restScreen.minutes");
    static constexpr int checkIntervalMs = 15000;

    // Registers the two settings' defaults (on, 2 minutes); nothing is written.
    RestScreenWatcher(NowPlayingStore &store, Defaults &defaults, IdleSource idle = &RestScreenWatcher::idleSeconds,
                      QObject *parent = nullptr);

    // Seconds since the user's last key, click, scroll or pointer movement; 0 when the
    // desktop cannot tell, so the rest screen then never opens by itself.
    static double idleSeconds();

    // Starts the 15 s check, which runs while the store plays; a second call does nothing.
    void start();
    bool isStarted() const { return m_started; }
    bool isTicking() const { return m_timer.isActive(); }
    // One check: opens the rest screen when everything above holds.
    void check();
    // The idle seconds after which it opens, from the setting.
    double idleLimit() const;

private:
    NowPlayingStore &m_store;
    Defaults &m_defaults;
    IdleSource m_idle;
    QTimer m_timer;
    bool m_started = false;

    void followPlayback();
};

} // namespace velta
