/*
 * Turns a camera picture into a FaceFrame: a face count and, for a single face with landmarks, eye
 * openness, yaw and an optional print. The picture is made grey once, and the detector and the
 * print both read that copy. The landmarks supply the roll that turns the crop upright before its
 * texture is counted into histograms. Without the plugin's detector the result is an empty frame.
 */
#include "lock/face_analyzer.h"

#include "lock/face_matcher.h"
#include "lock/face_print.h"
#include "platform/platform.h"

#include <QPainter>
#include <QTransform>

#include <algorithm>
#include <array>
#include <cmath>

namespace velta {

namespace {

// Must divide evenly by kGrid. Both constants fix the print's layout, and FacePrint::distance
// gives no result for prints with different numbers of bins.
constexpr int kCropSide = 96;
constexpr int kGrid = 6; // cells per side: 16 × 16 pixels each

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
            // Exactly 58 codes have at most two transitions and take bins 0 to 57 in ascending
            // order; the rest are marked -1 and then share bin 58. Code 0 gets bin 0 and code 255
            // gets bin 57. Stored prints depend on this numbering.
            table[size_t(code)] = transitions <= 2 ? next++ : -1;
        }
        for (int &bin : table)
            if (bin < 0)
                bin = FacePrint::binsPerCell - 1;
        return table;
    }();
    return bins;
}

// Expects an 8-bit grey image of kCropSide squared, as it reads one byte per pixel.
FacePrint lbpPrint(const QImage &crop)
{
    FacePrint print;
    print.bins.assign(size_t(kGrid * kGrid * FacePrint::binsPerCell), 0.0f);
    const int cell = kCropSide / kGrid;
    // The offsets walk clockwise round the pixel from its top left. Neighbouring bits must be
    // neighbouring pixels, or the transition count in uniformBins would mean nothing.
    static const int dx[8] = {-1, 0, 1, 1, 1, 0, -1, -1};
    static const int dy[8] = {-1, -1, -1, 0, 1, 1, 1, 0};
    // The outermost pixels are left out because they lack some of their eight neighbours.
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
    // Border cells count fewer pixels than inner ones, 225 in a corner against 256 inside, so raw
    // counts would not be comparable.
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

// Both ends are included: 36 to 41 gives six points.
std::vector<QPointF> points(const std::array<QPointF, 68> &shape, int from, int to)
{
    return {shape.begin() + from, shape.begin() + to + 1};
}

// Needs at least one point, since it divides by their number.
QPointF centre(const std::vector<QPointF> &pts)
{
    QPointF sum;
    for (const QPointF &p : pts)
        sum += p;
    return sum / double(pts.size());
}

} // namespace

FaceLibraries *FaceLibraries::load()
{
    return qobject_cast<FaceLibraries *>(Platform::featurePlugin(QStringLiteral("faces")));
}

QString FaceAnalyzer::standardModelPath()
{
    return QStringLiteral("/usr/share/dlib/shape_predictor_68_face_landmarks.dat");
}

FaceAnalyzer::FaceAnalyzer(QString modelPath)
{
    if (FaceLibraries *libraries = FaceLibraries::load())
        m_detector = libraries->detector(modelPath);
}

FaceAnalyzer::~FaceAnalyzer() = default;

bool FaceAnalyzer::hasDetector() const
{
    return m_detector != nullptr;
}

bool FaceAnalyzer::isReady() const
{
    return m_detector && m_detector->hasLandmarks();
}

FaceFrame FaceAnalyzer::analyze(const QImage &image, bool wantPrint)
{
    FaceFrame frame;
    if (!m_detector)
        return frame;
    const QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
    const FaceDetection found = m_detector->detect(grey);
    frame.faceCount = found.faceCount;
    // The count is already set, so the caller can still tell no face from several.
    if (found.faceCount != 1 || !found.landmarks)
        return frame;

    const std::array<QPointF, 68> &shape = *found.landmarks;
    // Eyes as the picture shows them: 36–41 on the image's left, 42–47 on its right.
    const std::vector<QPointF> leftEye = points(shape, 36, 41);
    const std::vector<QPointF> rightEye = points(shape, 42, 47);
    const std::optional<double> left = FaceMatcher::openness(leftEye);
    const std::optional<double> right = FaceMatcher::openness(rightEye);
    if (left && right)
        frame.eyeOpenness = (*left + *right) * 0.5;

    // Yaw from where the nose tip sits between the jaw's two sides: 0 when centred,
    // positive when it sits towards the image's right.
    const QPointF jawLeft = shape[0];
    const QPointF jawRight = shape[16];
    const double halfWidth = (jawRight.x() - jawLeft.x()) / 2;
    if (halfWidth > 0) {
        // The nose tip's distance from the jaw's middle, as a share of half the jaw's width. With
        // the jaw from 100 to 200 and the nose at 160, it is 10 / 50 = 0.2, a yaw of about 0.201.
        // The clamp keeps asin defined when the nose tip lies outside the jaw.
        const double offset = (shape[30].x() - (jawLeft.x() + halfWidth)) / halfWidth;
        frame.yaw = std::asin(std::clamp(offset, -1.0, 1.0));
    }

    if (wantPrint && (!frame.yaw || std::abs(*frame.yaw) < 0.25)) {
        // Runs from the image's left eye to its right one, so a level face has a roll near 0. A
        // right eye 10 pixels lower over a distance of 100 gives about 0.1 rad.
        const QPointF eyeLine = centre(rightEye) - centre(leftEye);
        const double roll = std::atan2(eyeLine.y(), eyeLine.x());
        frame.featurePrint = featurePrint(grey, found.box, roll);
    }
    return frame;
}

std::optional<QByteArray> FaceAnalyzer::featurePrint(const QImage &grey, const QRect &face, double roll)
{
    // A 100 × 80 box gives a square of side 130.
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
    // One factor for both directions keeps the face's proportions. A crop clipped to 130 × 100
    // becomes about 96 × 74, and the black fill shows above and below it.
    const double scale = kCropSide / std::max(clipped.width(), clipped.height());
    QTransform t;
    // Qt applies these to a point in reverse order: the crop's centre moves to the origin, then
    // come rotation, scaling and the shift to the middle of the output.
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
