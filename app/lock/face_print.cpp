/*
 * Converts face prints to and from their stored bytes and measures how much two of them differ.
 * Decoding refuses malformed input, so distance can work on finite, non-negative bins.
 */
#include "lock/face_print.h"

#include <QtEndian>

#include <cmath>
#include <cstring>

namespace velta {

namespace {
constexpr char kMagic[4] = {'V', 'L', 'B', 'P'};
constexpr int kMaxCells = 1024;
} // namespace

QByteArray FacePrint::encode() const
{
    QByteArray bytes(kMagic, 4);
    const quint32 count = quint32(cells());
    char header[4];
    qToLittleEndian(count, header);
    bytes.append(header, 4);
    for (size_t i = 0; i < bins.size(); ++i) {
        quint32 raw;
        // The float's bits are copied into an integer so that the byte order can be fixed without
        // changing the value.
        std::memcpy(&raw, &bins[i], 4);
        char word[4];
        qToLittleEndian(raw, word);
        bytes.append(word, 4);
    }
    return bytes;
}

std::optional<FacePrint> FacePrint::decode(const QByteArray &bytes)
{
    if (bytes.size() < 8 || std::memcmp(bytes.constData(), kMagic, 4) != 0)
        return std::nullopt;
    const quint32 count = qFromLittleEndian<quint32>(bytes.constData() + 4);
    // The limit on the count is tested before the multiplication, which keeps the size small
    // enough for 32 bits. A count of 36 requires 8 + 36 × 59 × 4 = 8504 bytes.
    if (count == 0 || count > kMaxCells || bytes.size() != qsizetype(8 + count * binsPerCell * 4))
        return std::nullopt;
    FacePrint print;
    print.bins.resize(size_t(count) * binsPerCell);
    for (size_t i = 0; i < print.bins.size(); ++i) {
        const quint32 raw = qFromLittleEndian<quint32>(bytes.constData() + 8 + i * 4);
        float value;
        std::memcpy(&value, &raw, 4);
        if (!std::isfinite(value) || value < 0)
            return std::nullopt;
        print.bins[i] = value;
    }
    return print;
}

// Two one-cell prints with all their weight in different bins sum to 1 + 1 = 2, which halves to a
// distance of 1.
std::optional<float> FacePrint::distance(const FacePrint &a, const FacePrint &b)
{
    if (a.bins.size() != b.bins.size() || a.bins.empty() || a.bins.size() % binsPerCell != 0)
        return std::nullopt;
    double sum = 0;
    for (size_t i = 0; i < a.bins.size(); ++i) {
        const double total = double(a.bins[i]) + double(b.bins[i]);
        // Bins empty in both prints add nothing, and dividing by their total would give 0 / 0.
        if (total > 0) {
            const double difference = double(a.bins[i]) - double(b.bins[i]);
            sum += difference * difference / total;
        }
    }
    // Per cell the chi-square of two distributions lies in [0, 2].
    return float(sum / (2.0 * a.cells()));
}

} // namespace velta
