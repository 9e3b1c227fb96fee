#pragma once

#include <QObject>
#include <QRegion>

#include <memory>

class QWidget;

namespace velta {

class PointerState;

// The island as a surface the compositor itself keeps above every window, at the top
// centre of an output, where the session is Wayland and the compositor offers such
// surfaces (a layer shell). XWayland learns nothing of the pointer while it is over a
// Wayland window; this surface gets its pointer straight from the compositor. The
// island's widgets stay Qt widgets: shown off screen, drawn into the surface, and sent
// the surface's pointer, wheel and keys as Qt events.
class IslandLayerSurface : public QObject {
    Q_OBJECT
public:
    // None where the session is not Wayland or the compositor offers no layer shell;
    // the island is then a Qt window. Logs which of the two the island is.
    static std::unique_ptr<IslandLayerSurface> create();

    // The top-level widget to show; it must be shown with Qt::WA_DontShowOnScreen. Its
    // size is the surface's, its position the one the pointer's global coordinates
    // are given from.
    virtual void setContent(QWidget *content) = 0;
    // Where the surface takes the pointer, in the content's coordinates (logical
    // pixels); elsewhere the pointer reaches the windows below.
    virtual void setInputRegion(const QRegion &region) = 0;
    // Takes the keyboard (the shortcut opened the island) or gives it back.
    virtual void setKeyboard(bool take) = 0;
    // The pointer as the surface knows it: over it, where it is; elsewhere far outside.
    virtual PointerState &pointer() = 0;
    // The output's scale the surface is drawn at.
    virtual int scale() const = 0;
};

} // namespace velta
