#pragma once

#include <QObject>

#include <optional>

namespace velta {

// The computer's internal battery and its power adapter.
class PowerSource : public QObject {
    Q_OBJECT
public:
    struct Reading {
        int level = 0; // percent
        bool onAdapter = false;
        bool charging = false;
        bool operator==(const Reading &) const = default;
    };

    using QObject::QObject;

    // Begins following the battery. `changed` fires once when the first reading is in
    // (or it is known there is none), then after every change.
    virtual void start() = 0;
    // The latest reading; none on a machine without an internal battery or without the
    // service that knows it.
    virtual std::optional<Reading> read() const = 0;

Q_SIGNALS:
    void changed();
};

} // namespace velta
