#pragma once

#include "design/blur_replace.h"
#include "island/drop_effect.h"
#include "design/island_state.h"
#include "design/island_surface.h"
#include "design/paint_ratio.h"
#include "design/underlay.h"
#include "island/notch_shape.h"
#include "platform/continuous_clock.h"

#include <QImage>
#include <QMimeData>
#include <QPainterPath>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>

namespace velta {

class CompactIslandView;
class DropCatcher;
class ExpandedIslandView;
class IslandController;
class LiveActivityView;
struct IslandContext;
class SpringAnimator;

// The island as drawn: the surface clipped to the notch shape at the size of the
// state, the state's content, the drop effect, click-to-open, file drops and the shadow
// of the open island. Every state change animates with the controller's spring. The
// island hangs from the top centre of the view. Without a context (the stores the views
// read) the compact and open island show no content.
class IslandRootView : public QWidget, public Underlay {
    Q_OBJECT
public:
    explicit IslandRootView(IslandController &controller, IslandContext *context = nullptr, QWidget *parent = nullptr);
    ~IslandRootView() override;

    // Shape radii of a state; the open island's bottom corners follow the preference.
    static NotchShape shape(IslandState state, double cornerRadius);

    // The island's outline now, mid-animation included, in this view's coordinates.
    QPainterPath islandPath() const;
    QRectF islandRect() const;
    double dropScale() const { return m_dropScale; }
    // The shadow is only visible where the window can be see-through.
    void setShadowVisible(bool on) { m_shadowVisible = on; }
    // Where dropped files go; true when they were taken. Not set means refused.
    std::function<bool(const QList<QUrl> &)> acceptFiles;
    LiveActivityView *activityView() const { return m_activityView; }
    // Drags whose pointer is over the catcher's rectangle go to it; not owned.
    void setDropCatcher(DropCatcher *catcher) { m_catcher = catcher; }
    // Null without a context.
    CompactIslandView *compactView() const { return m_compactView; }
    ExpandedIslandView *expandedView() const { return m_expandedView; }
    // Whether anything of the island moves now (and so asks the frame clock for ticks).
    bool isAnimating() const;
    // Hands the local files of a drop to acceptFiles; refused while the shelf is off or
    // when the drop carries no file.
    bool takeDrop(const QMimeData &mime);
    // The same for a drop at a point on the screen: over the drop catcher it goes there.
    bool takeDrop(const QMimeData &mime, const QPointF &global);

    // Jumps every animation to its end.
    void finishAnimations();
    // Jumps the size, radii, shadow and drop effect to their ends.
    void finishGeometry();
    // Moves the content's blur-in or blur-out to `now`; the frame clock does this,
    // tests choose the time.
    void stepContent(ContinuousClock::time_point now);
    // Plays the squash from `start`; every state change starts it.
    void startDrop(ContinuousClock::time_point start);
    // Moves the drop effect to `now`, likewise.
    void stepDrop(ContinuousClock::time_point now);

    // The window's background, the shadow, the surface and a state's content blurring
    // away, as the view paints them.
    void paintUnder(QPainter &painter, const QWidget &child, const QRect &area) override;

Q_SIGNALS:
    // The outline changed (size, radii or drop effect).
    void islandPathChanged();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dragLeaveEvent(QDragLeaveEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void stateChanged();
    void updateContent();
    QWidget *wantedContent() const;
    QRect contentRect(IslandState state) const;
    void geometryStep();
    // Coalesces the moves of one frame into one geometryStep after it.
    void geometryChanged();
    void runFrames();
    void updateContentEffect();
    bool reduceMotion() const;

    bool overCatcher(const QPointF &local, const QMimeData &mime);
    // The shadow and the surface as they are now, painted again only when one of them
    // changed: a small redraw inside the island (its level bars, a lyric line) then
    // copies its piece instead of filling the whole outline again.
    struct Backdrop;
    const Backdrop &backdrop(double pixelRatio);
    // What this view paints over `region`.
    void paintSurface(QPainter &painter, const QRegion &region);

    IslandController &m_controller;
    DropCatcher *m_catcher = nullptr;
    SpringAnimator *m_width;
    SpringAnimator *m_height;
    SpringAnimator *m_topRadius;
    SpringAnimator *m_bottomRadius;
    SpringAnimator *m_expanded;
    SpringAnimator *m_shadow;
    std::vector<DropEffect::Keyframe> m_dropFrames;
    std::optional<ContinuousClock::time_point> m_dropStart;
    double m_dropScale = 1.0;
    bool m_shadowVisible = false;
    bool m_pressedInside = false;
    LiveActivityView *m_activityView;
    CompactIslandView *m_compactView = nullptr;
    ExpandedIslandView *m_expandedView = nullptr;
    // The content on screen and its blur-in.
    QWidget *m_content = nullptr;
    BlurReplaceEffect *m_contentEffect = nullptr;
    std::optional<ContinuousClock::time_point> m_enterStart;
    BlurReplace::Look m_enterLook;
    std::optional<ContinuousClock::time_point> m_leaveStart;
    QPixmap m_leaving; // the content as it was when it left
    double m_paintedRatio = 1; // the pixel ratio of the latest paint, for m_leaving
    QPointF m_leavingPos;
    BlurReplace::Look m_leavingLook;
    struct BackdropKey {
        // What the outline is made from (islandPath()), cheaper to compare than the path.
        double width = 0;
        double height = 0;
        double topRadius = 0;
        double bottomRadius = 0;
        double dropScale = 1;
        double shadow = 0;
        IslandSurface surface;
        QSize size;
        double pixelRatio = 1;
        bool operator==(const BackdropKey &) const = default;
    };
    struct Backdrop {
        BackdropKey key;
        QImage image;
        QPoint origin; // where the picture lies in the view, in device pixels
    };
    PerRatio<Backdrop> m_backdrops;
    QPainterPath m_backdropPath;
};

} // namespace velta
