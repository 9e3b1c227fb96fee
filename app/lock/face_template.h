#pragma once

#include <QByteArray>
#include <QList>

#include <optional>
#include <vector>

namespace velta {

class SecretStore;

// The enrolled face as stored: the feature prints of the enrolment and the largest
// distance that still counts as that face. One secret, "com.orvid.velta.face"/"template",
// holding {"samples": [base64…], "threshold": n}.
struct FaceTemplate {
    QList<QByteArray> samples;
    float threshold = 0.5f;

    bool operator==(const FaceTemplate &) const = default;

    // Replaces the stored template; the old one stays until the new one is written.
    bool save(SecretStore &secrets) const;
    // None when nothing is stored, the store cannot answer or the item does not decode.
    static std::optional<FaceTemplate> load(SecretStore &secrets);
    // Deleting nothing succeeds.
    static bool remove(SecretStore &secrets);

    QByteArray toJson() const;
    static std::optional<FaceTemplate> fromJson(const QByteArray &json);

    // Distances from each decodable sample to the probe, in sample order; empty when the
    // probe does not decode.
    std::vector<float> distances(const QByteArray &probe) const;
};

} // namespace velta
