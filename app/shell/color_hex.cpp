/*
 * Converts between QColor and the six-digit hex text in which Preferences stores the custom
 * accent. Reading strips '#', checks the length and builds one 24-bit number digit by digit;
 * writing converts to RGB and rounds each component to a byte. Alpha is dropped in writing, so
 * text read back gives an opaque colour.
 */
#include "shell/color_hex.h"

#include <algorithm>
#include <cmath>

namespace velta {

namespace {

int hexDigit(QChar c)
{
    char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    return -1;
}

int byteOf(double component)
{
    double c = std::isfinite(component) ? std::clamp(component, 0.0, 1.0) : 0.0;
    return int(std::round(c * 255.0)); // halves away from zero
}

} // namespace

std::optional<QColor> colorFromHex(const QString &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text[begin] == QLatin1Char('#'))
        ++begin;
    while (end > begin && text[end - 1] == QLatin1Char('#'))
        --end;
    QStringView digits = QStringView(text).mid(begin, end - begin);
    if (digits.size() != 6)
        return std::nullopt;

    bool negative = false;
    // The sign counts among the six characters and leaves five digits: "+12345" reads as 0x012345,
    // and "-00000" is black.
    if (digits.front() == QLatin1Char('+') || digits.front() == QLatin1Char('-')) {
        negative = digits.front() == QLatin1Char('-');
        digits = digits.mid(1);
    }
    quint32 value = 0;
    for (QChar c : digits) {
        int d = hexDigit(c);
        if (d < 0)
            return std::nullopt;
        value = value * 16 + quint32(d);
    }
    // An unsigned parser takes "-0" but nothing below zero.
    if (negative && value != 0)
        return std::nullopt;
    return QColor::fromRgb(int((value >> 16) & 0xFF), int((value >> 8) & 0xFF), int(value & 0xFF));
}

QString hexText(const QColor &color)
{
    if (!color.isValid())
        return QStringLiteral("FF2D55");
    // Extended RGB components may lie outside 0 to 1 and are read as they are, so that byteOf does
    // the clamping.
    QColor rgb = color.spec() == QColor::ExtendedRgb ? color : color.toRgb();
    return QString::asprintf("%02X%02X%02X", byteOf(rgb.redF()), byteOf(rgb.greenF()), byteOf(rgb.blueF()));
}

} // namespace velta
