#pragma once

#include "lock/face_camera.h"
#include "lock/face_detection.h"

#include <QImage>
#include <QRect>
#include <QString>

#include <memory>

namespace velta {

// Analyses one camera picture: dlib's HOG face detector (from the face plugin) counts the
// faces; for exactly one face its 68 landmarks give the yaw, the eye openness and the
// roll, and a uniform-LBP print is taken of the upright face crop when asked for.
// Not thread-safe: one analyser per thread.
class FaceAnalyzer {
public:
    // Debian's packaged landmark model (libdlib-data).
    static QString standardModelPath();

    explicit FaceAnalyzer(QString modelPath = standardModelPath());
    ~FaceAnalyzer();

    // Whether the face plugin loaded; without it no picture shows a face.
    bool hasDetector() const;
    bool isReady() const;
    // `wantPrint`: whether to take the (costly) print for this frame; it is taken only
    // while the face looks roughly ahead (|yaw| < 0.25).
    FaceFrame analyze(const QImage &image, bool wantPrint);

    // The print of a face's square crop, 1.3 × the face box, clipped to the image and
    // turned upright by -roll; none when the crop leaves the image.
    static std::optional<QByteArray> featurePrint(const QImage &grey, const QRect &face, double roll);

private:
    std::unique_ptr<FaceDetector> m_detector;
};

} // namespace velta
