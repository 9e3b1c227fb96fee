/*
 * Shows a face enrolment or verification in a window of its own and carries the result back to
 * whoever asked. present builds a frame, a view and a session for each run, then starts the
 * session from the event loop. The session's signals drive repaints and the change to an ended
 * state; the button, Escape and the title bar end in cancelOrClose, which reports through the done
 * callback. That callback closes the frame first and calls the caller afterwards. The frame's
 * m_closing flag keeps a close made by the code from being reported as a cancel.
 */
#include "lock/face_window.h"

#include "design/island_font.h"
#include "design/system_colors.h"
#include "design/symbol.h"
#include "shell/velta_style.h"
#include "lock/qt_face_camera.h"
#include "platform/delayed_call.h"
#include "platform/media_libraries.h"
#include "platform/platform.h"
#include "platform/io_pool.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace velta {

namespace {

// Pixels, laid out for the 360 by 430 window: the circle ends at 28 + 220 = 248, the state text
// starts at 266 and takes 44, and the caption follows at 328. Larger values would push the caption
// towards the button at the bottom.
constexpr double kCircle = 220;
constexpr double kInset = 28;
constexpr double kSpacing = 18;
constexpr double kStateHeight = 44;

// The top-level window: its title bar's close is the same as "Cancelar".
class FaceFrameWindow : public QWidget {
public:
    using QWidget::QWidget;
    // Null until present has built the view; the frame owns it as its child widget.
    FaceView *view = nullptr;

protected:
    void closeEvent(QCloseEvent *event) override
    {
        // cancelOrClose leads back to close() on this same frame through the done callback.
        // Setting the flag first makes the report happen once per window. Code that has already
        // reported, or wants no report, sets the flag before closing.
        if (view && !m_closing) {
            m_closing = true;
            view->cancelOrClose();
        }
        event->accept();
    }

public:
    bool m_closing = false;
};

} // namespace

FaceView::FaceView(std::unique_ptr<FaceSession> session, std::function<void(bool ok)> done, QWidget *parent)
    : QWidget(parent)
    , m_session(std::move(session))
    , m_done(std::move(done))
    , m_button(new QPushButton(QStringLiteral("Cancelar"), this))
    , m_autoClose(new DelayedCall(this))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(int(kInset), int(kInset), int(kInset), int(kInset));
    layout->addStretch();
    layout->addWidget(m_button, 0, Qt::AlignHCenter);
    m_button->setAutoDefault(false);
    connect(m_button, &QPushButton::clicked, this, &FaceView::cancelOrClose);

    // The session belongs to this view, so its signals can be tied to the view without further
    // guards. Message and progress changes need just a repaint, because paintEvent reads both from
    // the session.
    FaceSession *s = m_session.get();
    connect(s, &FaceSession::messageChanged, this, qOverload<>(&QWidget::update));
    connect(s, &FaceSession::progressChanged, this, qOverload<>(&QWidget::update));
    connect(s, &FaceSession::outcomeChanged, this, &FaceView::outcomeChanged);
    connect(s, &FaceSession::cameraChanged, this, [this] {
        // Each new camera needs its own preview connection; Qt drops the old one when that camera
        // is destroyed. A null camera means there is none now, and the repaint falls back to the
        // grey disc.
        if (FaceCamera *camera = m_session->camera()) {
            connect(camera, &FaceCamera::preview, this, [this](const QImage &image) {
                m_preview = image;
                update();
            });
        }
        update();
    });
    setFocusPolicy(Qt::StrongFocus);
}

FaceView::~FaceView() = default;

QString FaceView::stateText() const
{
    const FaceSession::Outcome outcome = m_session->outcome();
    switch (outcome.kind) {
    case FaceSession::Outcome::Kind::running:
        return m_session->message();
    case FaceSession::Outcome::Kind::success:
        return m_session->mode() == FaceSession::Mode::verify ? QStringLiteral("Desbloqueado")
                                                              : QStringLiteral("Cara guardada");
    case FaceSession::Outcome::Kind::failure:
        break;
    }
    // Reached for a failure alone, whose text comes from the outcome itself.
    return outcome.failure;
}

void FaceView::outcomeChanged()
{
    m_button->setText(QStringLiteral("Cerrar"));
    if (m_session->outcome().kind == FaceSession::Outcome::Kind::success) {
        // Reported even when "Cerrar" came first: both callers take a second true calmly.
        QPointer<FaceView> self(this);
        // The pause leaves the success state on screen for a moment before the window closes. The
        // pointer check covers a view destroyed while the call is pending.
        m_autoClose->start(0.7, [self] {
            if (self && self->m_done)
                self->m_done(true);
        });
    }
    update();
}

void FaceView::cancelOrClose()
{
    // A run that has already ended keeps its outcome, so closing after a success still reports
    // true, and closing after a failure reports false.
    if (m_session->outcome().kind == FaceSession::Outcome::Kind::running)
        m_session->finish(FaceSession::Outcome::failed(QStringLiteral("Cancelado")));
    const bool ok = m_session->outcome().kind == FaceSession::Outcome::Kind::success;
    if (m_done)
        m_done(ok);
}

void FaceView::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape)
        return cancelOrClose();
    QWidget::keyPressEvent(event);
}

QRectF FaceView::circleRect() const
{
    // Centred across the width: at 360 wide the circle spans x from 70 to 290.
    return QRectF((width() - kCircle) / 2, kInset, kCircle, kCircle);
}

void FaceView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), palette().window());
    const QRectF circle = circleRect();
    QPainterPath clip;
    clip.addEllipse(circle);
    // m_preview keeps the last frame after the camera has gone, so the camera test is what stops a
    // stale picture from being shown.
    if (m_session->camera() && !m_preview.isNull()) {
        // Fill the circle, cropping the longer side, mirrored like a mirror.
        const QImage mirrored = m_preview.mirrored(true, false);
        // A 640 by 480 frame scales to about 293 by 220 for the 220 circle, and the clip path cuts
        // roughly 37 pixels from each side.
        const QSizeF scaled = QSizeF(mirrored.size()).scaled(circle.size(), Qt::KeepAspectRatioByExpanding);
        p.save();
        p.setClipPath(clip);
        p.drawImage(QRectF(circle.center().x() - scaled.width() / 2, circle.center().y() - scaled.height() / 2,
                           scaled.width(), scaled.height()),
                    mirrored);
        p.restore();
    } else {
        p.fillPath(clip, QColor(128, 128, 128, 40));
    }
    const bool success = m_session->outcome().kind == FaceSession::Outcome::Kind::success;
    const double progress = std::clamp(m_session->progress(), 0.0, 1.0);
    // drawArc counts in sixteenths of a degree and goes clockwise for negative spans: progress
    // 0.25 gives -1440, a quarter turn from the top. At zero no ring is drawn.
    if (progress > 0) {
        QPen ring(success ? SystemColor::green() : VeltaStyle::blue(), 6);
        ring.setCapStyle(Qt::RoundCap);
        p.setPen(ring);
        // From the top, clockwise.
        p.drawArc(circle, 90 * 16, -int(std::lround(progress * 360 * 16)));
    }

    const double y = circle.bottom() + kSpacing;
    QFont state = font();
    state.setPixelSize(15);
    state.setWeight(QFont::DemiBold);
    p.setFont(state);
    const FaceSession::Outcome::Kind kind = m_session->outcome().kind;
    p.setPen(kind == FaceSession::Outcome::Kind::success   ? SystemColor::green()
             : kind == FaceSession::Outcome::Kind::failure ? SystemColor::orange()
                                                           : palette().windowText().color());
    QString text = stateText();
    // Longer messages wrap to three or four lines: the box grows with them (drawText clips
    // to its box) and the caption moves down.
    const double stateWidth = width() - 2 * kInset;
    // The height of 1000 is just room to measure in; the width must equal the one drawn with, or
    // the lines would wrap differently. A text measured at 54 gets a box of 54 instead of 44,
    // which puts the caption 10 pixels lower.
    const double stateHeight =
        std::max(kStateHeight, std::ceil(QFontMetricsF(state)
                                             .boundingRect(QRectF(0, 0, stateWidth, 1000), Qt::AlignCenter | Qt::TextWordWrap, text)
                                             .height()));
    const QRectF stateBox(kInset, y, stateWidth, stateHeight);
    if (kind == FaceSession::Outcome::Kind::success) {
        const double textWidth = QFontMetricsF(state).horizontalAdvance(text);
        // Centres symbol, gap and text as one group. With a text 100 wide the group is 124, so in
        // a 360 window it starts at 118 and the text at 142. The text box below has 2 spare pixels
        // because drawText clips to it.
        const double left = stateBox.center().x() - (18 + 6 + textWidth) / 2;
        Symbol::draw(p, QStringLiteral("checkmark.circle.fill"), QRectF(left, y, 18, kStateHeight), 18,
                     SystemColor::green());
        p.drawText(QRectF(left + 24, y, textWidth + 2, kStateHeight), Qt::AlignLeft | Qt::AlignVCenter, text);
    } else {
        p.drawText(stateBox, Qt::AlignCenter | Qt::TextWordWrap, text);
    }

    QFont caption = font();
    caption.setPixelSize(11);
    p.setFont(caption);
    p.setPen(palette().placeholderText().color());
    p.drawText(QRectF(kInset, stateBox.bottom() + kSpacing, stateWidth, 18), Qt::AlignCenter,
               QStringLiteral("Las imágenes no se guardan ni salen del ordenador."));
}

FaceWindow::FaceWindow(EnvironmentFactory environment)
    : m_environment(std::move(environment))
{
}

FaceWindow &FaceWindow::shared()
{
    // Built on the first call and kept until the program ends. The factory runs again for every
    // present, so no two sessions get the same environment object.
    static FaceWindow window([] {
        return FaceSession::Environment{Platform::secretStore(),
                                        // The desktop has no camera permission to ask for: the
                                        // camera's libraries load meanwhile, off the main thread.
                                        [](std::function<void(bool)> answer) {
                                            // The answer is given after the libraries have loaded,
                                            // since the session may open the camera once it hears
                                            // true. It is queued to the application object so that
                                            // it arrives on the main thread, not on the pool's.
                                            IoPool::shared().start([answer = std::move(answer)] {
                                                MediaLibraries::load();
                                                QMetaObject::invokeMethod(qApp, [answer] { answer(true); },
                                                                          Qt::QueuedConnection);
                                            });
                                        },
                                        [] { return std::make_unique<QtFaceCamera>(); },
                                        {},
                                        std::nullopt};
    });
    return window;
}

FaceView *FaceWindow::view() const
{
    // The cast holds because present is the one place that fills m_window, and it stores a
    // FaceFrameWindow. The pointer turns null when the frame is deleted.
    auto *frame = static_cast<FaceFrameWindow *>(m_window.data());
    return frame ? frame->view : nullptr;
}

void FaceWindow::present(FaceSession::Mode mode, std::function<void(bool ok)> onFinish)
{
    if (m_window) {
        // The earlier run is replaced: its caller is not told.
        auto *old = static_cast<FaceFrameWindow *>(m_window.data());
        // Must come before close(), or closeEvent would cancel the old run and send its caller a
        // false. The pointer is cleared by hand because a window deleted on close lives on until
        // the event loop runs.
        old->m_closing = true;
        old->close();
        m_window.clear();
    }
    auto *frame = new FaceFrameWindow(nullptr, Qt::Window | Qt::WindowStaysOnTopHint);
    frame->setAttribute(Qt::WA_DeleteOnClose);
    frame->setWindowTitle(mode == FaceSession::Mode::verify ? QStringLiteral("Desbloquear Velta")
                                                            : QStringLiteral("Configurar Velta Lock"));
    auto session = std::make_unique<FaceSession>(mode, m_environment());
    // Taken before the session moves into the view, because it is needed again for the queued
    // start at the end.
    FaceSession *started = session.get();
    QPointer<FaceFrameWindow> own(frame);
    auto done = [this, own, onFinish = std::move(onFinish)](bool ok) {
        // Only this run's own window is closed; a newer one stays.
        if (own && m_window == own) {
            // The callback is stored in the view that this close dooms. Qt defers the deletion to
            // the event loop, so the callback can still go on to onFinish.
            own->m_closing = true;
            own->close();
            m_window.clear();
        }
        // The window is already let go at this point, so a caller may call present again from
        // inside onFinish without replacing a live run.
        if (onFinish)
            onFinish(ok);
    };
    frame->view = new FaceView(std::move(session), std::move(done), frame);
    auto *layout = new QVBoxLayout(frame);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(frame->view);
    frame->setFixedSize(360, 430);
    if (QScreen *screen = QGuiApplication::primaryScreen())
        frame->move(screen->availableGeometry().center() - frame->rect().center());
    m_window = frame;
    frame->show();
    frame->raise();
    frame->activateWindow();
    frame->view->setFocus();
    // Queued so that present returns and the window is up before the session can signal anything.
    // If the session is destroyed first, Qt discards the call.
    QMetaObject::invokeMethod(started, &FaceSession::start, Qt::QueuedConnection);
}

} // namespace velta
