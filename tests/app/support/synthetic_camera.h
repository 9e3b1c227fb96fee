#pragma once

#include <QImage>
#include <QTimer>
#include <QVideoFrame>
#include <QVideoFrameFormat>
#include <QVideoSink>

#include <cstring>
#include <functional>
#include <memory>

namespace velta::test {

// A camera without hardware: pictures handed to a video sink at a steady frame rate,
// as a capture session hands them.
class SyntheticCamera : public QObject {
public:
    // `pictureAt(n)`: the n-th picture, counted from 0.
    SyntheticCamera(QVideoSink &sink, double fps, std::function<QImage(int n)> pictureAt)
        : m_sink(sink)
        , m_pictureAt(std::move(pictureAt))
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(int(std::lround(1000 / fps)));
        connect(&m_timer, &QTimer::timeout, this, [this] {
            m_sink.setVideoFrame(videoFrame(m_pictureAt(m_sent)));
            ++m_sent;
        });
        m_timer.start();
    }

    int sent() const { return m_sent; }

    static QVideoFrame videoFrame(const QImage &image)
    {
        const QImage rgb = image.convertToFormat(QImage::Format_RGB32); // B, G, R, X in memory
        QVideoFrame frame(QVideoFrameFormat(rgb.size(), QVideoFrameFormat::Format_BGRX8888));
        if (!frame.map(QVideoFrame::WriteOnly))
            return {};
        for (int y = 0; y < rgb.height(); ++y)
            std::memcpy(frame.bits(0) + qsizetype(y) * frame.bytesPerLine(0), rgb.constScanLine(y), size_t(rgb.width()) * 4);
        frame.unmap();
        return frame;
    }

    // For QtFaceCamera::Parts::open: a camera that counts what it sent into `*sent`.
    static std::function<std::unique_ptr<QObject>(QVideoSink &)> opener(double fps, std::function<QImage(int)> pictureAt,
                                                                        int *sent = nullptr)
    {
        return [fps, pictureAt, sent](QVideoSink &sink) -> std::unique_ptr<QObject> {
            auto camera = std::make_unique<SyntheticCamera>(sink, fps, pictureAt);
            if (sent)
                QObject::connect(&camera->m_timer, &QTimer::timeout, [sent] { ++*sent; });
            return camera;
        };
    }

private:
    QVideoSink &m_sink;
    std::function<QImage(int)> m_pictureAt;
    QTimer m_timer;
    int m_sent = 0;
};

} // namespace velta::test
