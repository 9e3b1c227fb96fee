#pragma once

#include "lock/face_detection.h"

#include <QObject>

namespace velta {

// The face plugin's root object: dlib's detector and landmarks.
class FacePlugin final : public QObject, public FaceLibraries {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID VeltaFaceLibraries_iid)
    Q_INTERFACES(velta::FaceLibraries)
public:
    std::unique_ptr<FaceDetector> detector(const QString &landmarkModelPath) override;
};

} // namespace velta
