#include "activities/power_monitor.h"

#include "platform/platform.h"

namespace velta {

namespace {

// The warning due at `level` on battery: 10 at 10 % or less, 20 up to 20 %, none above.
std::optional<int> threshold(int level)
{
    if (level <= 10)
        return 10;
    if (level <= 20)
        return 20;
    return std::nullopt;
}

} // namespace

PowerMonitor::PowerMonitor(PowerSource *source, QObject *parent)
    : QObject(parent)
    , m_source(source ? *source : Platform::powerSource())
{
}

void PowerMonitor::start()
{
    if (m_started)
        return;
    m_started = true;
    connect(&m_source, &PowerSource::changed, this, [this] {
        // The source's first reading is the one at start: remembered, never reported.
        if (!m_tookStartReading) {
            m_tookStartReading = true;
            m_last = read();
            return;
        }
        changed();
    });
    m_source.start();
}

std::optional<PowerStatus> PowerMonitor::read() const
{
    std::optional<PowerSource::Reading> reading = m_source.read();
    if (!reading)
        return std::nullopt;
    return PowerStatus{reading->level, reading->onAdapter, reading->charging};
}

void PowerMonitor::changed()
{
    std::optional<PowerStatus> status = read();
    if (!status)
        return;
    if (m_last && m_last->pluggedIn != status->pluggedIn) {
        if (status->pluggedIn) {
            m_warnedLevels.clear();
        } else if (std::optional<int> due = threshold(status->level)) {
            // Unplugged while already low: the unplug notice says so, and the warning
            // for this level would only repeat it.
            m_warnedLevels.insert(*due);
        }
        if (onChange)
            onChange(*status);
    } else if (!status->pluggedIn) {
        std::optional<int> due = threshold(status->level);
        if (due && !m_warnedLevels.contains(*due)) {
            m_warnedLevels.insert(*due);
            if (onChange)
                onChange(*status);
        }
    }
    m_last = status;
}

} // namespace velta
