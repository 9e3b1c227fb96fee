#include "lyrics/lyrics_stage.h"

#include "lyrics/stage_window.h"
#include "music/now_playing_store.h"
#include "platform/active_window.h"
#include "shell/preferences.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

namespace velta {

namespace {

bool isOurs(quint32 window)
{
    for (QWindow *w : QGuiApplication::allWindows()) {
        if (w->handle() && w->winId() == window)
            return true;
    }
    return false;
}

} // namespace

LyricsStage &LyricsStage::shared()
{
    // Never destroyed: windows it leaves open go with the application.
    static LyricsStage *instance = [] {
        auto *stage = new LyricsStage;
        if (qApp) {
            QObject::connect(qApp, &QCoreApplication::aboutToQuit, stage, [stage] {
                if (stage->m_window)
                    delete stage->m_window;
            });
        }
        return stage;
    }();
    return *instance;
}

Preferences &LyricsStage::preferences() const
{
    return m_preferences ? *m_preferences : Preferences::shared();
}

void LyricsStage::show(NowPlayingStore &store, bool restMode)
{
    if (m_window)
        return;
    QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    m_previousWindow = Platform::activeWindow();

    QPointer<LyricsStage> self(this);
    auto onClose = [self] {
        if (self)
            self->close();
    };
    Preferences &prefs = preferences();
    auto *window = new StageWindow(store, prefs, restMode, onClose, screen->geometry());
    // While shown it covers the main screen as it is: a new resolution or a new main
    // screen takes it along.
    window->follow(screen);
    connect(qApp, &QGuiApplication::primaryScreenChanged, window, [window](QScreen *main) { window->follow(main); });
    // The window draws the store: it must not outlive it.
    connect(&store, &QObject::destroyed, window, [window] { delete window; });
    window->fade(0, 0);
    window->setMouseTracking(restMode);
    window->show();
    window->raise();
    window->activateWindow();
    const bool reduce = !prefs.spring(true).has_value();
    window->fade(1, reduce ? 0 : fadeInSeconds);
    m_window = window;
    Q_EMIT opened();
}

void LyricsStage::close()
{
    if (!m_window)
        return;
    StageWindow *window = m_window;
    m_window = nullptr;
    // Fades out even under reduced motion; it is ordered out a little after the fade.
    window->orderOutAfter(fadeOutSeconds, orderOutSeconds);
    if (m_previousWindow && !isOurs(*m_previousWindow))
        Platform::activateWindow(*m_previousWindow);
    Q_EMIT closed();
}

} // namespace velta
