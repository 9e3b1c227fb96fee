#include "design/drawing_caches.h"

#include "design/file_icons.h"
#include "design/symbol.h"

#include <QFont>
#include <QIcon>
#include <QMutex>

namespace velta {

void forgetDrawingCaches()
{
    Symbol::forgetDrawn();
    // Qt keeps every font engine it made (a face, its glyph images and its shaping tables,
    // tens of kB each) until a cache far larger than ours fills, and has no public call to
    // trim it. QFont::cleanup() drops this thread's font cache, the way Qt does at exit;
    // fonts in use find their engines again at their next paint. Engines a text layout
    // still holds stay until it lets go of them.
    QFont::cleanup();
    // Setting the search path, even to the same folders, drops the themes parsed so far;
    // not while a worker reads them (the next time will).
    if (iconThemeLock().tryLock()) {
        QIcon::setThemeSearchPaths(QIcon::themeSearchPaths());
        iconThemeLock().unlock();
    }
}

} // namespace velta
