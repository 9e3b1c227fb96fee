/*
 * Keeps one live wallpaper window per screen, together with the stored choice of style. Starting
 * and stopping change the state, the stored settings and the windows together, and windows are
 * made only in rebuild, which drops the old ones first. The constructor restores the style alone,
 * so nothing is drawn until start is called.
 */
#include "wallpapers/animated_wallpaper_manager.h"

#include "platform/defaults.h"
#include "platform/desktop_window.h"
#include "platform/log.h"
#include "platform/platform.h"
#include "wallpapers/animated_wallpaper_view.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

namespace velta {

AnimatedWallpaperManager::AnimatedWallpaperManager(Defaults &defaults, QObject *parent)
    : QObject(parent)
    , m_defaults(defaults)
{
    // A stored name must match exactly: "Deriva" with a capital falls back to deriva.
    m_current = wallpaperFromRaw(defaults.string(QStringLiteral("animatedWallpaper")).value_or(QString()))
                    .value_or(Wallpaper::deriva);
}

// Defined here because deleting the views needs their complete type, which the header only
// declares.
AnimatedWallpaperManager::~AnimatedWallpaperManager() = default;

AnimatedWallpaperManager &AnimatedWallpaperManager::shared()
{
    // Never deleted, so no window is destroyed during static destruction, after the application
    // object has gone.
    static auto *instance = new AnimatedWallpaperManager(Platform::standardDefaults());
    return *instance;
}

void AnimatedWallpaperManager::start(Wallpaper style)
{
    if (DesktopWindow::anotherIsShown()) {
        qCWarning(lcSettings) << "a desktop window of another program covers the animated wallpaper";
        setError(QStringLiteral("Otro programa dibuja los iconos del escritorio encima del fondo, y el fondo "
                                "animado quedaría oculto debajo. Quita sus iconos del escritorio para usarlo."));
        return;
    }
    setError(std::nullopt);
    if (m_current != style) {
        m_current = style;
        Q_EMIT currentChanged();
    }
    m_defaults.set(QStringLiteral("animatedWallpaper"), rawValue(style));
    m_defaults.set(QStringLiteral("animatedWallpaperActive"), true);
    if (!m_active) {
        m_active = true;
        Q_EMIT activeChanged();
    }
    // Comes after m_active and m_current are set: rebuild returns early while off and draws
    // m_current.
    rebuild();
}

void AnimatedWallpaperManager::stop()
{
    setError(std::nullopt);
    if (m_active) {
        m_active = false;
        Q_EMIT activeChanged();
    }
    m_defaults.set(QStringLiteral("animatedWallpaperActive"), false);
    clearWindows();
}

void AnimatedWallpaperManager::rebuild()
{
    if (!m_active)
        return;
    clearWindows();
    for (QScreen *screen : QGuiApplication::screens()) {
        auto window = std::make_unique<AnimatedWallpaperView>(m_current, screen);
        window->show();
        // The handle exists once show() has created the native window, so lowering it has to come
        // second.
        if (QWindow *handle = window->windowHandle())
            DesktopWindow::sendToBottom(*handle);
        m_windows.push_back(std::move(window));
    }
}

void AnimatedWallpaperManager::setError(std::optional<QString> error)
{
    if (m_error == error)
        return;
    m_error = std::move(error);
    Q_EMIT errorChanged();
}

void AnimatedWallpaperManager::clearWindows()
{
    for (auto &window : m_windows)
        window->hide();
    // Each view's destructor waits for the frame its loop may be drawing, so this can block
    // briefly.
    m_windows.clear();
}

} // namespace velta
