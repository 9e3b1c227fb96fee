#pragma once

#include <QByteArray>
#include <QImage>
#include <QObject>

#include <optional>

namespace velta {

// One analysed camera frame. Yaw and eye openness are only given for exactly one face;
// the feature print only on every fourth frame while that face looks roughly ahead.
struct FaceFrame {
    int faceCount = 0;
    std::optional<double> yaw;         // radians, positive = the head turned to its left
    std::optional<double> eyeOpenness; // mean height-to-width ratio of both eyes
    std::optional<QByteArray> featurePrint;
};

// The camera of one face run. Frames and the preview arrive on the thread that owns it.
class FaceCamera : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Configures and starts the capture; false when there is no camera or it cannot be
    // opened. Does not wait for the first frame.
    virtual bool start() = 0;
    // Stops for good; frames already under way may still arrive.
    virtual void stop() = 0;

    // The reason pictures cannot be analysed: the face plugin is missing.
    inline static const QString missingAnalyzerMessage = QStringLiteral(
        "Falta el componente de reconocimiento facial de Velta (libvelta-faces). Puedes usar la huella o tu contraseña.");

Q_SIGNALS:
    void frame(const velta::FaceFrame &frame);
    // The run cannot go on; `reason` is for the person.
    void failed(const QString &reason);
    // The picture as the camera sees it (not mirrored), for the window's circle.
    void preview(const QImage &image);
};

} // namespace velta

Q_DECLARE_METATYPE(velta::FaceFrame)
