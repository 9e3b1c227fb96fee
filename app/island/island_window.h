#pragma once

#include "island/island_panel.h"
#include "platform/island_layer_surface.h"
#include "platform/screen_info.h"

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <memory>

namespace velta {

class IslandController;
class IslandRootView;
class PointerCatcher;
class StackKeeper;
struct IslandContext;
struct NotchMetrics;

// The frameless window over the top centre of the main screen that hosts the island.
// It stays above other windows, never takes focus, and takes the pointer only over the
// island, so clicks beside it reach the windows below. Pointer crossings of the island
// drive the controller. Without a compositor nothing can be see-through, so the window
// is cut to the island's outline every frame, and an invisible catcher takes the pointer
// in the rest of the hit rectangle, the margin around the outline. Given a surface of the
// compositor's own (a Wayland layer shell), the window is shown only there: the surface
// draws it and brings it the pointer.
class IslandWindow : public QWidget, public IslandPanel {
    Q_OBJECT
public:
    // Without a context the island shows only its outline and the live activities.
    IslandWindow(IslandController &controller, const ScreenInfo &screen, IslandContext *context = nullptr,
                 std::unique_ptr<IslandLayerSurface> surface = nullptr);
    ~IslandWindow() override;

    // Wide and high enough for the largest open island plus room for its shadow, with
    // the island's centre on a whole pixel.
    static QRect panelFrame(const ScreenInfo &screen, const NotchMetrics &metrics);

    QRectF frame() const override;
    void setIgnoresMouseEvents(bool ignores) override;

    IslandRootView *rootView() const { return m_root; }
    bool isComposited() const { return m_composited; }
    IslandLayerSurface *surface() const { return m_surface.get(); }
    // Without a compositor: where the catcher takes the pointer, in global coordinates.
    QRegion catcherRegion() const;

    // Opened by the shortcut: the widget that has the keyboard, ringed on screen.
    QWidget *keyboardFocus() const;
    // The tab of the page the open island shows; none without a tab bar.
    QWidget *shownTab() const;
    // Whether a key press is the global shortcut's combination.
    bool isShortcut(const QKeyEvent &event) const;

protected:
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void updateInputShape();
    void updateMask();
    void updateCatcher();
    void pointerEvent();
    void watchEdge();
    void keyboardOpenChanged(bool open);
    // Lets Tab reach every button of the island (a click still focuses none).
    void offerTabStops();
    // The pointer is over the window or the catcher, by their crossings.
    bool pointerOverOurWindows() const;

    QPointer<IslandController> m_controller;
    IslandRootView *m_root;
    bool m_ignores = true;
    bool m_composited = false;
    std::unique_ptr<IslandLayerSurface> m_surface;
    IslandContext *m_context;
    bool m_watchingSurfaceKeys = false;
    std::unique_ptr<PointerCatcher> m_catcher;
    std::unique_ptr<StackKeeper> m_keeper;
    bool m_pointerOverWindow = false;
    // After the pointer leaves the visible island it may still be within the island's
    // pointer margin, where no crossing will come; look until it is out.
    QTimer m_edgeWatch;
    QWidget *m_focusRing = nullptr;
    quintptr m_previousKeyboard = 0;
    bool m_hasKeyboard = false;
};

} // namespace velta
