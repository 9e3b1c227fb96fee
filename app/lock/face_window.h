#pragma once

#include "lock/face_session.h"

#include <QPointer>
#include <QWidget>

#include <functional>

class QPushButton;

namespace velta {

class DelayedCall;

// The face window's content: the mirrored camera picture in a circle with the progress
// ring, the prompt or the outcome, the privacy note and "Cancelar" / "Cerrar".
class FaceView : public QWidget {
    Q_OBJECT
public:
    // `done(success)` is called when the user closes the run, and 0.7 s after a success.
    FaceView(std::unique_ptr<FaceSession> session, std::function<void(bool ok)> done, QWidget *parent = nullptr);
    ~FaceView() override;

    FaceSession &session() const { return *m_session; }
    QPushButton *button() const { return m_button; }
    QString stateText() const;
    // Ends a running run as cancelled, then reports.
    void cancelOrClose();

    QSize sizeHint() const override { return {360, 430}; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void outcomeChanged();
    QRectF circleRect() const;

    std::unique_ptr<FaceSession> m_session;
    std::function<void(bool)> m_done;
    QPushButton *m_button;
    DelayedCall *m_autoClose;
    QImage m_preview;
};

// Opens the one face window for an enrolment or a verification and reports its result
// once the window has closed.
class FaceWindow {
public:
    using EnvironmentFactory = std::function<FaceSession::Environment()>;
    explicit FaceWindow(EnvironmentFactory environment);

    static FaceWindow &shared();

    // Closes any open face window (its caller hears nothing more), opens a new one over
    // a new session and starts it. `onFinish` gets false once when a failed or
    // cancelled run is closed (the title bar's close included), true after a success.
    void present(FaceSession::Mode mode, std::function<void(bool ok)> onFinish);
    QWidget *window() const { return m_window; }
    FaceView *view() const;

private:
    EnvironmentFactory m_environment;
    QPointer<QWidget> m_window;
};

} // namespace velta
