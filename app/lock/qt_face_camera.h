#pragma once

#include "lock/face_camera.h"

#include <QThread>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace velta {

class MediaCapture;

// The default video camera through Qt Multimedia (the media plugin). Every picture goes to
// the preview; pictures are analysed one at a time on a thread of the camera's own, and a
// picture that comes while the previous one is still analysed is dropped, so no backlog
// grows.
class QtFaceCamera final : public FaceCamera {
    Q_OBJECT
public:
    // Reads one picture on the camera's thread; `wantPrint` asks for its feature print.
    using Analyzer = std::function<FaceFrame(const QImage &image, bool wantPrint)>;
    // Where the pictures come from and what reads them; tests hand in their own.
    struct Parts {
        // Starts handing pictures to `picture` on the calling thread; null when there is
        // no camera, none when the camera's libraries are missing. Dropping what it
        // returns ends the feed.
        using Feed = std::unique_ptr<MediaCapture>;
        std::function<std::optional<Feed>(std::function<void(const QImage &picture)> picture)> open;
        // Called on the camera's thread, before the first picture; an empty reader (the
        // face plugin is missing) fails the run.
        std::function<Analyzer()> makeAnalyzer;
    };

    // The system's default camera, read by FaceAnalyzer. Its libraries load at the first
    // start; a face run loads them ahead on a worker (FaceWindow).
    explicit QtFaceCamera(QObject *parent = nullptr);
    explicit QtFaceCamera(Parts parts, QObject *parent = nullptr);
    ~QtFaceCamera() override;

    bool start() override;
    void stop() override;

    // FaceAnalyzer with Debian's landmark model, the default reader.
    static Analyzer makeFaceAnalyzer();

    // The reason the camera cannot be read: the media plugin is missing.
    inline static const QString missingMediaMessage = QStringLiteral(
        "Falta el componente de cámara de Velta (libvelta-media). Puedes usar la huella o tu contraseña.");

private:
    void onPicture(const QImage &image);

    Parts m_parts;
    Parts::Feed m_source;
    QThread m_thread;
    QObject *m_worker = nullptr;
    // Made and used on the camera thread only.
    std::shared_ptr<Analyzer> m_analyzer = std::make_shared<Analyzer>();
    std::shared_ptr<std::atomic_bool> m_busy = std::make_shared<std::atomic_bool>(false);
    // Pictures handed to the analyser: the dropped ones do not count, so every fourth
    // analysed picture is printed whatever the frame rate and the analyser's pace.
    int m_analysed = 0;
    bool m_started = false;
    bool m_stopped = false;
};

} // namespace velta
