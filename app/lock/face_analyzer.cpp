#include "lock/face_analyzer.h"

#include "lock/face_matcher.h"
#include "lock/face_print.h"

#include <QFileInfo>
#include <QPainter>
#include <QTransform>

#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>

#include <array>
#include <cmath>

namespace velta {

namespace {

constexpr int kCropSide = 96;
constexpr int kGrid = 6; // cells per side: 16 × 16 pixels each
// The detector's own cut-off (0) lets through textures that are no face: on the test
// photo a badge scores 0.11 beside the face's 1.4.
constexpr double kMinConfidence = 0.5;

// The 59 bins of uniform 8-neighbour patterns (at most two 0/1 transitions around the
// circle) and one bin for all others.
const std::array<int, 256> &uniformBins()
{
    static const std::array<int, 256> bins = [] {
        std::array<int, 256> table{};
        int next = 0;
        for (int code = 0; code < 256; ++code) {
            int transitions = 0;
            for (int bit = 0; bit < 8; ++bit)
                transitions += ((code >> bit) & 1) != ((code >> ((bit + 1) % 8)) & 1);
            table[size_t(code)] = transitions <= 2 ? next++ : -1;
        }
        for (int &bin : table)
            if (bin < 0)
                bin = FacePrint::binsPerCell - 1;
        return table;
    }();
    return bins;
}

FacePrint lbpPrint(const QImage &crop)
{
    FacePrint print;
    print.bins.assign(size_t(kGrid * kGrid * FacePrint::binsPerCell), 0.0f);
    const int cell = kCropSide / kGrid;
    static const int dx[8] = {-1, 0, 1, 1, 1, 0, -1, -1};
    static const int dy[8] = {-1, -1, -1, 0, 1, 1, 1, 0};
    for (int y = 1; y < kCropSide - 1; ++y) {
        const int cy = std::min(y / cell, kGrid - 1);
        for (int x = 1; x < kCropSide - 1; ++x) {
            const int centre = crop.constScanLine(y)[x];
            int code = 0;
            for (int k = 0; k < 8; ++k)
                code |= (crop.constScanLine(y + dy[k])[x + dx[k]] >= centre) << k;
            const int cx = std::min(x / cell, kGrid - 1);
            print.bins[size_t((cy * kGrid + cx) * FacePrint::binsPerCell + uniformBins()[size_t(code)])] += 1;
        }
    }
    for (int c = 0; c < kGrid * kGrid; ++c) {
        float sum = 0;
        for (int b = 0; b < FacePrint::binsPerCell; ++b)
            sum += print.bins[size_t(c * FacePrint::binsPerCell + b)];
        if (sum > 0)
            for (int b = 0; b < FacePrint::binsPerCell; ++b)
                print.bins[size_t(c * FacePrint::binsPerCell + b)] /= sum;
    }
    return print;
}

std::vector<QPointF> points(const dlib::full_object_detection &shape, int from, int to)
{
    std::vector<QPointF> result;
    for (int i = from; i <= to; ++i)
        result.emplace_back(double(shape.part(unsigned(i)).x()), double(shape.part(unsigned(i)).y()));
    return result;
}

QPointF centre(const std::vector<QPointF> &pts)
{
    QPointF sum;
    for (const QPointF &p : pts)
        sum += p;
    return sum / double(pts.size());
}

} // namespace

struct FaceAnalyzer::Models {
    dlib::frontal_face_detector detector = dlib::get_frontal_face_detector();
    dlib::shape_predictor landmarks;
    bool hasLandmarks = false;
};

QString FaceAnalyzer::standardModelPath()
{
    return QStringLiteral("/usr/share/dlib/shape_predictor_68_face_landmarks.dat");
}

FaceAnalyzer::FaceAnalyzer(QString modelPath)
    : m_models(std::make_unique<Models>())
{
    if (!QFileInfo::exists(modelPath))
        return;
    try {
        dlib::deserialize(modelPath.toStdString()) >> m_models->landmarks;
        m_models->hasLandmarks = true;
    } catch (const std::exception &) {
        // Without landmarks faces are still counted; nothing more is known of them.
    }
}

FaceAnalyzer::~FaceAnalyzer() = default;

bool FaceAnalyzer::isReady() const
{
    return m_models->hasLandmarks;
}

FaceFrame FaceAnalyzer::analyze(const QImage &image, bool wantPrint)
{
    const QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
    dlib::array2d<unsigned char> pixels(grey.height(), grey.width());
    for (int y = 0; y < grey.height(); ++y)
        std::copy_n(grey.constScanLine(y), grey.width(), &pixels[y][0]);

    std::vector<dlib::rect_detection> detections;
    m_models->detector(pixels, detections, 0.0);
    std::vector<dlib::rectangle> faces;
    for (const dlib::rect_detection &d : detections) {
        if (d.detection_confidence >= kMinConfidence)
            faces.push_back(d.rect);
    }
    FaceFrame frame;
    frame.faceCount = int(faces.size());
    if (faces.size() != 1 || !m_models->hasLandmarks)
        return frame;

    const dlib::rectangle &box = faces.front();
    const dlib::full_object_detection shape = m_models->landmarks(pixels, box);
    // Eyes as the picture shows them: 36–41 on the image's left, 42–47 on its right.
    const std::vector<QPointF> leftEye = points(shape, 36, 41);
    const std::vector<QPointF> rightEye = points(shape, 42, 47);
    const std::optional<double> left = FaceMatcher::openness(leftEye);
    const std::optional<double> right = FaceMatcher::openness(rightEye);
    if (left && right)
        frame.eyeOpenness = (*left + *right) * 0.5;

    // Yaw from where the nose tip sits between the jaw's two sides: 0 when centred,
    // positive when it sits towards the image's right.
    const QPointF jawLeft(shape.part(0).x(), shape.part(0).y());
    const QPointF jawRight(shape.part(16).x(), shape.part(16).y());
    const double halfWidth = (jawRight.x() - jawLeft.x()) / 2;
    if (halfWidth > 0) {
        const double offset = (double(shape.part(30).x()) - (jawLeft.x() + halfWidth)) / halfWidth;
        frame.yaw = std::asin(std::clamp(offset, -1.0, 1.0));
    }

    if (wantPrint && (!frame.yaw || std::abs(*frame.yaw) < 0.25)) {
        const QPointF eyeLine = centre(rightEye) - centre(leftEye);
        const double roll = std::atan2(eyeLine.y(), eyeLine.x());
        const QRect face(int(box.left()), int(box.top()), int(box.width()), int(box.height()));
        frame.featurePrint = featurePrint(grey, face, roll);
    }
    return frame;
}

std::optional<QByteArray> FaceAnalyzer::featurePrint(const QImage &grey, const QRect &face, double roll)
{
    const double side = std::max(face.width(), face.height()) * 1.3;
    const QPointF middle = QRectF(face).center();
    const QRectF square(middle.x() - side / 2, middle.y() - side / 2, side, side);
    const QRectF clipped = square.intersected(QRectF(grey.rect()));
    if (clipped.isEmpty())
        return std::nullopt;
    // Scale the clipped crop to the print's size, turning it upright about its centre.
    QImage crop(kCropSide, kCropSide, QImage::Format_Grayscale8);
    crop.fill(Qt::black);
    QPainter p(&crop);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const double scale = kCropSide / std::max(clipped.width(), clipped.height());
    QTransform t;
    t.translate(kCropSide / 2.0, kCropSide / 2.0);
    t.scale(scale, scale);
    t.rotateRadians(-roll);
    t.translate(-clipped.center().x(), -clipped.center().y());
    p.setTransform(t);
    p.drawImage(clipped, grey, clipped);
    p.end();
    return lbpPrint(crop).encode();
}

} // namespace velta
