/*
 * Picks a symbol from the device name, ignoring case; a name with both "max" and "pro" gets
 * "airpods.max".
 */
#include "activities/live_activity.h"

namespace velta {

QString AirPodsStatus::symbol() const
{
    const QString lower = name.toLower();
    if (lower.contains(QStringLiteral("max")))
        return QStringLiteral("airpods.max");
    if (lower.contains(QStringLiteral("pro")))
        return QStringLiteral("airpods.pro");
    return QStringLiteral("airpods");
}

} // namespace velta
