#pragma once

#include "activities/live_activity.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace velta {

class Defaults;

// Runs the phone-to-computer transfer service. The receiving server is not part of
// this build yet: start() logs that and leaves the receiver stopped.
class PortalReceiver : public QObject {
    Q_OBJECT
public:
    enum class Side { left, right };
    struct Receiving {
        QString name;
        double progress = 0;
        bool operator==(const Receiving &) const = default;
    };

    explicit PortalReceiver(Defaults &defaults, QObject *parent = nullptr);

    Side side() const { return m_side; }
    bool running() const { return m_running; }
    std::optional<Receiving> receiving() const { return m_receiving; }

    void start();
    void stop();

    std::function<void()> onLiveChange;
    std::function<void(const Notice &)> onArrival;

Q_SIGNALS:
    void runningChanged();
    void receivingChanged();

protected:
    Side m_side = Side::left;
    bool m_running = false;
    std::optional<Receiving> m_receiving;
};

} // namespace velta
