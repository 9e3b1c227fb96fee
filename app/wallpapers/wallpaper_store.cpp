/*
 * Turns a chosen wallpaper into a request to the desktop and records the outcome. apply() finds
 * the picture's file and hands it over with the screen list; the callback then writes the error
 * and the current wallpaper through two setters that signal only on a real change.
 */
#include "wallpapers/wallpaper_store.h"

#include "platform/desktop_picture.h"
#include "platform/paths.h"

#include <QGuiApplication>
#include <QPointer>
#include <QScreen>

namespace velta {

WallpaperStore::WallpaperStore(DesktopPicture &desktop, QString resourceFolder, QObject *parent)
    : QObject(parent)
    , m_desktop(desktop)
    , m_resourceFolder(std::move(resourceFolder))
{
}

WallpaperStore &WallpaperStore::shared()
{
    // Never deleted, so the reference stays valid until the process ends.
    static auto *instance = new WallpaperStore(DesktopPicture::standard(), Paths::resources());
    return *instance;
}

void WallpaperStore::apply(Wallpaper wallpaper)
{
    // Counted before the file lookup, so even an apply that finds no file makes the answers to
    // earlier ones stale.
    const quint64 generation = ++m_generation;
    const std::optional<QUrl> url = fullSizeURL(wallpaper, m_resourceFolder);
    if (!url) {
        setError(QStringLiteral("No encuentro la imagen de «%1».").arg(title(wallpaper)));
        return;
    }
    // One look at the screens: the count that refused is measured against the same list.
    const QList<QScreen *> screens = QGuiApplication::screens();
    const auto count = int(screens.size());
    QPointer<WallpaperStore> self(this);
    m_desktop.set(url->toLocalFile(), screens, [self, generation, count, wallpaper](int refused) {
        if (!self || generation != self->m_generation)
            return;
        // An error only when no screen accepted: one refusal out of two is a success, while an
        // empty screen list gives 0 >= 0 and so the error.
        if (refused >= count) {
            self->setError(QStringLiteral("El sistema no dejó cambiar el fondo. Revisa los ajustes de fondo de tu escritorio."));
            return;
        }
        self->setError(std::nullopt);
        self->setCurrent(wallpaper);
    });
}

void WallpaperStore::setCurrent(std::optional<Wallpaper> current)
{
    if (m_current == current)
        return;
    m_current = current;
    Q_EMIT currentChanged();
}

void WallpaperStore::setError(std::optional<QString> error)
{
    if (m_error == error)
        return;
    m_error = std::move(error);
    Q_EMIT errorChanged();
}

} // namespace velta
