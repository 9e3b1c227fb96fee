#pragma once

#include <QImage>
#include <QPointF>
#include <QRect>
#include <QtPlugin>

#include <array>
#include <memory>
#include <optional>

namespace velta {

// What the detector found in one grey picture: how many faces, and for exactly one face
// its box and, when the landmark model loaded, its 68 landmarks.
struct FaceDetection {
    int faceCount = 0;
    QRect box;
    std::optional<std::array<QPointF, 68>> landmarks;
};

// dlib's HOG face detector and landmark model. Not thread-safe: one per thread.
class FaceDetector {
public:
    virtual ~FaceDetector() = default;
    virtual bool hasLandmarks() const = 0;
    virtual FaceDetection detect(const QImage &grey) = 0;
};

// dlib and its BLAS and LAPACK serve face unlock alone, so they live in a plugin of their
// own ("faces"), loaded when a face run first analyses a picture.
class FaceLibraries {
public:
    virtual ~FaceLibraries() = default;
    virtual std::unique_ptr<FaceDetector> detector(const QString &landmarkModelPath) = 0;

    // The plugin's detector maker; none when it is missing. Slow the first time in a
    // process: call it off the main thread.
    static FaceLibraries *load();
};

} // namespace velta

#define VeltaFaceLibraries_iid "org.velta.FaceLibraries/1"
Q_DECLARE_INTERFACE(velta::FaceLibraries, VeltaFaceLibraries_iid)
