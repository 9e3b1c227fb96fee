#pragma once

#include <QByteArray>
#include <QString>
#include <QVariantMap>

namespace velta {

// The settings file's format: one JSON object of tagged values, so that every value reads
// back as the kind it was stored as (data as {"$data": base64}, a map as {"$dict": {...}},
// a number JSON cannot hold as {"$double": "nan"}). No Qt beyond Core, no files: the
// reading side also runs under the fuzzer.
namespace DefaultsJson {

struct Decoded {
    QVariantMap values;
    bool readable = false; // false: not a JSON object, nothing was taken
    bool repaired = false; // bytes that are not UTF-8 were read as U+FFFD
    QString error;         // why it was not readable
};

// Bytes that are not UTF-8 cost only the string that holds them: they become U+FFFD and
// every other value reads as it was written. A value of no known kind is left out.
Decoded decode(const QByteArray &bytes);
QByteArray encode(const QVariantMap &values);

} // namespace DefaultsJson

} // namespace velta
