#pragma once

#include <QColor>
#include <QString>

#include <optional>
#include <variant>

namespace velta {

struct AirPodsStatus {
    QString name;
    std::optional<int> left;
    std::optional<int> right;
    std::optional<int> caseLevel;
    // One level for the whole device, where the system knows no more than that.
    std::optional<int> headset = std::nullopt;

    // "airpods.max", "airpods.pro" or "airpods", by the name.
    QString symbol() const;

    bool operator==(const AirPodsStatus &) const = default;
};

struct PowerStatus {
    int level = 0;
    bool pluggedIn = false;
    bool charging = false;

    bool operator==(const PowerStatus &) const = default;
};

// A generic activity: arrivals, pairing, timer end, finished downloads, saved notes, events.
struct Notice {
    QString symbol;
    QString title;
    QString subtitle;
    QColor tint;

    bool operator==(const Notice &) const = default;
};

// What the island shows in its activity state; compared by value.
using LiveActivity = std::variant<AirPodsStatus, PowerStatus, Notice>;

} // namespace velta
