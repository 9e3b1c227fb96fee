#pragma once

#include "lock/qt_face_camera.h"
#include "platform/media_libraries.h"

#include <QImage>
#include <QTimer>

#include <cmath>
#include <optional>

#include <functional>
#include <memory>

namespace velta::test {

// A camera without hardware: pictures handed over at a steady frame rate, as the media
// plugin's camera hands them.
class SyntheticCamera : public QObject, public MediaCapture {
public:
    // `pictureAt(n)`: the n-th picture, counted from 0.
    SyntheticCamera(std::function<void(const QImage &)> picture, double fps, std::function<QImage(int n)> pictureAt)
        : m_picture(std::move(picture))
        , m_pictureAt(std::move(pictureAt))
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(int(std::lround(1000 / fps)));
        connect(&m_timer, &QTimer::timeout, this, [this] {
            m_picture(m_pictureAt(m_sent));
            ++m_sent;
        });
        m_timer.start();
    }

    int sent() const { return m_sent; }

    // For QtFaceCamera::Parts::open: a camera that counts what it sent into `*sent`.
    static auto opener(double fps, std::function<QImage(int)> pictureAt, int *sent = nullptr)
    {
        return [fps, pictureAt, sent](std::function<void(const QImage &)> picture)
                   -> std::optional<QtFaceCamera::Parts::Feed> {
            auto camera = std::make_unique<SyntheticCamera>(std::move(picture), fps, pictureAt);
            if (sent)
                QObject::connect(&camera->m_timer, &QTimer::timeout, [sent] { ++*sent; });
            return camera;
        };
    }

private:
    std::function<void(const QImage &)> m_picture;
    std::function<QImage(int)> m_pictureAt;
    QTimer m_timer;
    int m_sent = 0;
};

} // namespace velta::test
