#pragma once

#include <QImage>
#include <QString>

#include <functional>
#include <memory>

class QMutex;
class QObject;

namespace velta {

// The icon of a file as the desktop's theme draws it, looked up once per kind of file (told
// by its name, never by reading it) and kept. A theme lookup can take a good part of a
// second (the theme's folders, an SVG drawn), so it runs on the I/O pool: until it is done
// the caller gets a generic icon of the right kind (file or folder) drawn by Velta and
// `ready` brings the theme's one later. Called on the main thread.
class FileIcons {
public:
    // kind (a MIME type name), size in pixels and pixel ratio: the theme's icon, on a worker.
    using Lookup = std::function<QImage(const QString &kind, int size, qreal ratio)>;
    using Ready = std::function<void(const QImage &)>;

    explicit FileIcons(Lookup lookup);
    ~FileIcons();
    FileIcons(const FileIcons &) = delete;
    FileIcons &operator=(const FileIcons &) = delete;

    // The program's, looking up in the desktop's theme.
    static FileIcons &shared();
    // `path` need not exist; a folder gets the folder icon. At the application's pixel
    // ratio unless `ratio` names another. When the kind is new, `ready` is called on
    // `context`'s thread with the theme's icon, unless `context` is gone.
    QImage forFile(const QString &path, int size, qreal ratio = 0, QObject *context = nullptr, Ready ready = {});
    // Whether the theme's icon for such a file is kept already (forFile gives it at once).
    bool isKnown(const QString &path, int size, qreal ratio = 0) const;
    static QImage generic(bool folder, int size, qreal ratio = 0);
    static QImage themeIcon(const QString &kind, int size, qreal ratio);

private:
    static QString keyOf(const QString &path, int size, qreal ratio, bool folder);
    struct State;
    std::shared_ptr<State> m_state;
};

// Qt's icon themes keep their caches unlocked: whoever reads or resets a theme holds this,
// the main thread only with tryLock (it never waits on a worker's lookup).
QMutex &iconThemeLock();
// Whether the application has ended, past which no lookup may start; read holding iconThemeLock().
bool iconLookupsStopped();

} // namespace velta
