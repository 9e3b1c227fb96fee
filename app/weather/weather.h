#pragma once

#include <QString>

#include <optional>

namespace velta {

// The current weather at this computer's position, as the weather card shows it.
struct Weather {
    int temperature = 0; // air at 2 m, in the service's default unit, rounded half away from zero
    int high = 0; // the day's maximum
    int low = 0; // the day's minimum
    int code = 0; // WMO weather interpretation code
    bool isDay = true;
    std::optional<QString> place; // the locality; absent when none is known

    bool operator==(const Weather &) const = default;

    struct Description {
        QString symbol;
        QString text;
    };
    // The symbol and the Spanish words for a WMO code; only clear and partly cloudy skies
    // differ by night.
    static Description describe(int code, bool isDay);
};

} // namespace velta
