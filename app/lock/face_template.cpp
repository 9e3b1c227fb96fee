/*
 * Turns an enrolled face into one JSON secret and back, and measures a new face against it. Saving
 * goes through toJson and loading through fromJson, so the key names and the base64 form must
 * change in both together. Loading is all or nothing: one bad sample rejects the whole template.
 * Measuring is lenient and leaves out samples that cannot be compared. The threshold is carried
 * along but not applied here; the caller gets bare distances.
 */
#include "lock/face_template.h"

#include "lock/face_print.h"
#include "platform/secret_store.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace velta {

namespace {
const QString kService = QStringLiteral("com.orvid.velta.face");
const QString kAccount = QStringLiteral("template");
} // namespace

QByteArray FaceTemplate::toJson() const
{
    nlohmann::json samplesJson = nlohmann::json::array();
    for (const QByteArray &sample : samples)
        samplesJson.push_back(sample.toBase64().toStdString());
    nlohmann::json object{{"samples", samplesJson}, {"threshold", threshold}};
    return QByteArray::fromStdString(object.dump());
}

std::optional<FaceTemplate> FaceTemplate::fromJson(const QByteArray &json)
{
    // The last argument turns parse exceptions off: malformed text gives a discarded value, which
    // the is_object test below rejects.
    nlohmann::json object = nlohmann::json::parse(json.constData(), json.constData() + json.size(), nullptr, false);
    if (!object.is_object() || !object.contains("samples") || !object.contains("threshold"))
        return std::nullopt;
    const nlohmann::json &samplesJson = object["samples"];
    const nlohmann::json &thresholdJson = object["threshold"];
    if (!samplesJson.is_array() || !thresholdJson.is_number())
        return std::nullopt;
    FaceTemplate result;
    result.threshold = thresholdJson.get<float>();
    // A number such as 1e39 fits JSON's double but not a float. An infinite threshold would let
    // any finite distance count as a match.
    if (!std::isfinite(result.threshold))
        return std::nullopt;
    for (const nlohmann::json &sample : samplesJson) {
        if (!sample.is_string())
            return std::nullopt;
        // Without the abort flag Qt skips invalid characters and returns other bytes than were
        // stored.
        auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(sample.get<std::string>()),
                                                      QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded)
            return std::nullopt;
        result.samples.append(*decoded);
    }
    return result;
}

bool FaceTemplate::save(SecretStore &secrets) const
{
    // The store replaces the item in one step, so a failed write keeps the old face.
    return secrets.write(kService, kAccount, toJson()).ok;
}

std::optional<FaceTemplate> FaceTemplate::load(SecretStore &secrets)
{
    SecretRead read = secrets.read(kService, kAccount);
    if (read.status != SecretRead::Status::found)
        return std::nullopt;
    return fromJson(read.secret);
}

bool FaceTemplate::remove(SecretStore &secrets)
{
    return secrets.remove(kService, kAccount).ok;
}

std::vector<float> FaceTemplate::distances(const QByteArray &probe) const
{
    std::vector<float> result;
    std::optional<FacePrint> probePrint = FacePrint::decode(probe);
    if (!probePrint)
        return result;
    for (const QByteArray &sample : samples) {
        std::optional<FacePrint> print = FacePrint::decode(sample);
        if (!print)
            continue;
        std::optional<float> distance = FacePrint::distance(*print, *probePrint);
        // With three samples of which one does not decode, the result has two entries, so an index
        // here need not be an index into samples.
        if (distance)
            result.push_back(*distance);
    }
    return result;
}

} // namespace velta
