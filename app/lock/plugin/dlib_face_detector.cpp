/*
 * Finds faces in a grey picture with dlib and, when there is exactly one, gives its box and
 * landmark points. The constructor tries to load the landmark model; detect() then runs the
 * frontal detector, drops the weak hits and adds the points if the model was loaded.
 */
#include "lock/plugin/face_plugin.h"

#include <QFileInfo>

#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>

namespace velta {

namespace {

// The detector's own cut-off (0) lets through textures that are no face: on the test
// photo a badge scores 0.11 beside the face's 1.4.
constexpr double kMinConfidence = 0.5;

class DlibFaceDetector final : public FaceDetector {
public:
    explicit DlibFaceDetector(const QString &modelPath)
    {
        if (!QFileInfo::exists(modelPath))
            return;
        try {
            dlib::deserialize(modelPath.toStdString()) >> m_landmarks;
            // Set only after the whole model is read: a read that throws half way leaves it false,
            // and detect() then stops at the box.
            m_hasLandmarks = true;
        } catch (const std::exception &) {
            // Without landmarks faces are still counted; nothing more is known of them.
        }
    }

    bool hasLandmarks() const override { return m_hasLandmarks; }

    FaceDetection detect(const QImage &grey) override
    {
        // dlib's arrays take rows first, then columns. The copy goes line by line because QImage
        // pads its lines to four bytes, and it takes one byte per pixel, so the picture must be
        // 8-bit.
        dlib::array2d<unsigned char> pixels(grey.height(), grey.width());
        for (int y = 0; y < grey.height(); ++y)
            std::copy_n(grey.constScanLine(y), grey.width(), &pixels[y][0]);

        std::vector<dlib::rect_detection> detections;
        m_detector(pixels, detections, 0.0);
        std::vector<dlib::rectangle> faces;
        for (const dlib::rect_detection &d : detections) {
            if (d.detection_confidence >= kMinConfidence)
                faces.push_back(d.rect);
        }
        FaceDetection found;
        found.faceCount = int(faces.size());
        // With no face or several, only the count is told and the box and landmarks stay unset.
        if (faces.size() != 1)
            return found;
        const dlib::rectangle &box = faces.front();
        found.box = QRect(int(box.left()), int(box.top()), int(box.width()), int(box.height()));
        if (!m_hasLandmarks)
            return found;
        const dlib::full_object_detection shape = m_landmarks(pixels, box);
        std::array<QPointF, 68> points;
        for (unsigned i = 0; i < points.size() && i < shape.num_parts(); ++i)
            points[i] = QPointF(double(shape.part(i).x()), double(shape.part(i).y()));
        found.landmarks = points;
        return found;
    }

private:
    // Running the detector changes its inner buffers, so one object must not serve two threads at
    // once.
    dlib::frontal_face_detector m_detector = dlib::get_frontal_face_detector();
    dlib::shape_predictor m_landmarks;
    bool m_hasLandmarks = false;
};

} // namespace

std::unique_ptr<FaceDetector> FacePlugin::detector(const QString &landmarkModelPath)
{
    return std::make_unique<DlibFaceDetector>(landmarkModelPath);
}

} // namespace velta
