/*
 * Translates a WMO weather code into a symbol name and a Spanish phrase by testing it against
 * fixed codes and ranges, with day or night choosing the symbol for codes 0 to 2.
 */
#include "weather/weather.h"

namespace velta {

Weather::Description Weather::describe(int code, bool isDay)
{
    // Both ends count: 51 and 57 are drizzle, 58 is not.
    auto in = [code](int low, int high) { return code >= low && code <= high; };
    if (code == 0)
        return {isDay ? QStringLiteral("sun.max.fill") : QStringLiteral("moon.stars.fill"), QStringLiteral("Despejado")};
    if (in(1, 2))
        return {isDay ? QStringLiteral("cloud.sun.fill") : QStringLiteral("cloud.moon.fill"), QStringLiteral("Poco nuboso")};
    if (code == 3)
        return {QStringLiteral("cloud.fill"), QStringLiteral("Nublado")};
    if (code == 45 || code == 48)
        return {QStringLiteral("cloud.fog.fill"), QStringLiteral("Niebla")};
    if (in(51, 57))
        return {QStringLiteral("cloud.drizzle.fill"), QStringLiteral("Llovizna")};
    if (in(61, 67))
        return {QStringLiteral("cloud.rain.fill"), QStringLiteral("Lluvia")};
    if (in(71, 77))
        return {QStringLiteral("cloud.snow.fill"), QStringLiteral("Nieve")};
    if (in(80, 82))
        return {QStringLiteral("cloud.heavyrain.fill"), QStringLiteral("Chubascos")};
    if (code == 85 || code == 86)
        return {QStringLiteral("cloud.snow.fill"), QStringLiteral("Chubascos de nieve")};
    if (in(95, 99))
        return {QStringLiteral("cloud.bolt.rain.fill"), QStringLiteral("Tormenta")};
    // Codes in the gaps, such as 4 or 60, and negative ones end here, so every int gets a symbol
    // and a text.
    return {QStringLiteral("cloud.fill"), QStringLiteral("Variable")};
}

} // namespace velta
