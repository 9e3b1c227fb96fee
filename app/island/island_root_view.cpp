/*
 * Draws the island and moves it from one state to the next. A change of state or of a size, radius
 * or shadow preference gives six springs new targets; their ticks end in a geometry step that
 * masks the content and announces the new outline. Beside the springs, the frame clock steps the
 * squash and the two content blurs: the widget that leaves lives on as a picture, while the one
 * that arrives wears a graphics effect. The squash factor is shared by the outline, the content
 * effect and the leaving picture, so they stay in step. Painting copies from a cached picture of
 * shadow and surface, and clicks are tested against the same animated outline.
 */
#include "island/island_root_view.h"

#include "activities/live_activity_view.h"
#include "design/island_surface.h"
#include "island/compact_island_view.h"
#include "island/expanded_island_view.h"
#include "island/island_controller.h"
#include "animation/frame_clock.h"
#include "animation/spring_animator.h"
#include "shell/modules.h"
#include "shell/preferences.h"
#include "shelf/drop_catcher.h"

#include <QDragEnterEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QRegion>
#include <QTransform>

namespace velta {

namespace {

// Points are rounded to whole pixels, so a mask made from this has hard edges; the smooth edge has
// to come from painting.
QRegion regionOf(const QPainterPath &path)
{
    return QRegion(path.toFillPolygon().toPolygon());
}

// Every state but the open one has the target 0, so the shadow fades with the same spring that
// closes the island.
double shadowOpacity(IslandState state, const Preferences &prefs)
{
    return state == IslandState::expanded && prefs.shadow() ? 0.35 : 0.0;
}

} // namespace

// The springs start at the values of the current state, so the outline is right at once and does
// not grow from zero. The content views start hidden, and updateContent() at the end shows the one
// the state wants.
IslandRootView::IslandRootView(IslandController &controller, IslandContext *context, QWidget *parent)
    : QWidget(parent)
    , m_controller(controller)
{
    const Preferences &prefs = controller.prefs();
    const IslandState state = controller.state();
    const QSizeF s = velta::size(state, controller.metrics(), Preferences::scale(prefs.islandSize()));
    const NotchShape radii = shape(state, prefs.cornerRadius());
    m_width = new SpringAnimator(s.width(), this);
    m_height = new SpringAnimator(s.height(), this);
    m_topRadius = new SpringAnimator(radii.topRadius, this);
    m_bottomRadius = new SpringAnimator(radii.bottomRadius, this);
    m_expanded = new SpringAnimator(state == IslandState::expanded ? 1 : 0, this);
    m_shadow = new SpringAnimator(shadowOpacity(state, prefs), this);
    // All six report to one slot, which puts off the work until after the frame; a state change
    // that moves them all does not rebuild the mask six times.
    for (SpringAnimator *a : {m_width, m_height, m_topRadius, m_bottomRadius, m_expanded, m_shadow})
        connect(a, &SpringAnimator::valueChanged, this, &IslandRootView::geometryChanged);

    // The 0 stands in for the corner radius, which affects just the open island's bottom corners;
    // here the top radius alone is read.
    m_activityView = new LiveActivityView(controller.metrics(), shape(IslandState::activity, 0).topRadius, this);
    m_activityView->hide();
    if (context) {
        m_compactView = new CompactIslandView(controller, *context, shape(IslandState::compact, 0).topRadius, this);
        m_compactView->hide();
        m_expandedView = new ExpandedIslandView(controller, *context,
                                                shape(IslandState::expanded, 0).topRadius, this);
        m_expandedView->hide();
    }

    connect(&controller, &IslandController::stateChanged, this, &IslandRootView::stateChanged);
    connect(&controller, &IslandController::activityChanged, this, &IslandRootView::updateContent);
    // A changed preference moves the island to its new size the way a state change does.
    const Preferences *p = &prefs;
    connect(p, &Preferences::islandSizeChanged, this, &IslandRootView::stateChanged);
    connect(p, &Preferences::cornerRadiusChanged, this, &IslandRootView::stateChanged);
    connect(p, &Preferences::shadowChanged, this, &IslandRootView::stateChanged);
    // The style does not alter the outline, so a repaint is enough: it is part of the backdrop's
    // key and makes the cached picture stale.
    connect(p, &Preferences::glassStyleChanged, this, qOverload<>(&QWidget::update));

    setAcceptDrops(true);
    updateContent();
}

IslandRootView::~IslandRootView() = default;

// The corner radius matters for the open state alone, which leaves the switch and takes the last
// return.
NotchShape IslandRootView::shape(IslandState state, double cornerRadius)
{
    switch (state) {
    case IslandState::resting:
        return {6, 9};
    case IslandState::compact:
        return {6, 11};
    case IslandState::activity:
        return {10, 20};
    case IslandState::expanded:
        break;
    }
    return {10, cornerRadius};
}

bool IslandRootView::reduceMotion() const
{
    // The preferences answer no spring exactly when the desktop asks to reduce motion.
    return !m_controller.prefs().spring(true).has_value();
}

void IslandRootView::stateChanged()
{
    const Preferences &prefs = m_controller.prefs();
    const IslandState state = m_controller.state();
    const std::optional<Spring> spring = m_controller.stateSpring();
    const QSizeF s = velta::size(state, m_controller.metrics(), Preferences::scale(prefs.islandSize()));
    const NotchShape radii = shape(state, prefs.cornerRadius());
    m_width->animateTo(s.width(), spring);
    m_height->animateTo(s.height(), spring);
    m_topRadius->animateTo(radii.topRadius, spring);
    m_bottomRadius->animateTo(radii.bottomRadius, spring);
    m_expanded->animateTo(state == IslandState::expanded ? 1 : 0, spring);
    m_shadow->animateTo(shadowOpacity(state, prefs), spring);

    // Preference changes come through this slot too. The sender tells them apart, so resizing the
    // island from the settings animates it without the squash.
    if (sender() == &m_controller) {
        startDrop(ContinuousClock::now());
    }
    updateContent(); // sets the new outline too
}

// Geometry goes first: stepContent() copies the squash factor into the leaving picture's look, and
// by then it is back at 1. The far end of time then finishes both blurs.
void IslandRootView::finishAnimations()
{
    finishGeometry();
    stepContent(ContinuousClock::time_point::max());
}

void IslandRootView::finishGeometry()
{
    for (SpringAnimator *a : {m_width, m_height, m_topRadius, m_bottomRadius, m_expanded, m_shadow})
        a->jumpTo(a->target());
    // Cleared before runFrames(), which would otherwise keep the clock going for a squash that is
    // over.
    m_dropStart.reset();
    m_dropScale = 1.0;
    updateContentEffect();
    runFrames();
    // Called directly and not through geometryChanged(), so mask and outline are up to date when
    // this returns.
    geometryStep();
}

bool IslandRootView::isAnimating() const
{
    if (m_dropStart || m_enterStart || m_leaveStart)
        return true;
    for (SpringAnimator *a : {m_width, m_height, m_topRadius, m_bottomRadius, m_expanded, m_shadow})
        if (a->isAnimating())
            return true;
    return false;
}

// Must follow every change to one of the three start times, as it alone starts and stops the
// clock. Within a tick the squash is stepped before the content, because stepContent() reads the
// new factor.
void IslandRootView::runFrames()
{
    if (m_dropStart || m_enterStart || m_leaveStart)
        FrameClock::shared().start(this, [this](ContinuousClock::time_point now) {
            stepDrop(now);
            stepContent(now);
        });
    else
        FrameClock::shared().stop(this);
}

// A second call while the squash plays starts it over from the new time. If the new keyframes have
// no length, nothing starts, and a squash still under way ends at its next step, since its time is
// already past a duration of 0.
void IslandRootView::startDrop(ContinuousClock::time_point start)
{
    const Preferences &prefs = m_controller.prefs();
    m_dropFrames = DropEffect::keyframes(prefs.bounce(), prefs.dropEffect() && !reduceMotion());
    if (DropEffect::duration(m_dropFrames) > 0) {
        m_dropStart = start;
        runFrames();
    }
}

void IslandRootView::stepDrop(ContinuousClock::time_point now)
{
    if (!m_dropStart)
        return;
    // The largest time point means "at the end": t then equals the duration, and the branch below
    // resets the factor to exactly 1, which other code compares against.
    const double t = now == ContinuousClock::time_point::max() ? DropEffect::duration(m_dropFrames)
                                                                : seconds(now - *m_dropStart);
    if (t >= DropEffect::duration(m_dropFrames)) {
        m_dropStart.reset();
        m_dropScale = 1.0;
    } else {
        m_dropScale = DropEffect::value(m_dropFrames, t);
    }
    updateContentEffect();
    runFrames();
    geometryChanged();
}

void IslandRootView::updateContentEffect()
{
    // The content wears the effect only while it blurs in or squashes with the outline.
    const bool wanted = m_content && (m_enterStart || m_dropScale != 1.0);
    if (!wanted) {
        // The widget owns its effect, so our pointer has to be dropped together with it or it
        // would dangle.
        if (m_contentEffect && m_content)
            m_content->setGraphicsEffect(nullptr); // deletes it
        m_contentEffect = nullptr;
        return;
    }
    if (!m_contentEffect) {
        m_contentEffect = new BlurReplaceEffect(m_content);
        m_content->setGraphicsEffect(m_contentEffect);
    }
    // The squash is laid over a copy, so the blur-in look keeps its own values for the next step.
    BlurReplace::Look look = m_enterLook;
    look.squash = m_dropScale;
    m_contentEffect->setLook(look);
}

void IslandRootView::geometryChanged()
{
    FrameClock::shared().afterFrame(this, [this] { geometryStep(); });
}

void IslandRootView::stepContent(ContinuousClock::time_point now)
{
    // Saturating, so the far end of time reads as "long after".
    auto since = [now](ContinuousClock::time_point start) {
        return now == ContinuousClock::time_point::max() ? BlurReplace::duration + 1 : seconds(now - start);
    };
    if (m_enterStart) {
        const double t = since(*m_enterStart);
        m_enterLook = BlurReplace::entering(t);
        if (t >= BlurReplace::duration) {
            m_enterStart.reset();
            m_enterLook = {};
        }
    }
    if (m_leaveStart) {
        const double t = since(*m_leaveStart);
        m_leavingLook = BlurReplace::leaving(t);
        if (t >= BlurReplace::duration) {
            // Once the blur-out is over the picture is released; a null picture is also what tells
            // paintSurface() to draw none.
            m_leaveStart.reset();
            m_leaving = QPixmap();
        }
    }
    // Set after the blur step, since leaving() returns a whole new look and would overwrite the
    // factor.
    m_leavingLook.squash = m_dropScale;
    updateContentEffect();
    runFrames();
    update();
}

// Null means an empty island: at rest, in the activity state without an activity, or compact or
// open when the view was built without a context.
QWidget *IslandRootView::wantedContent() const
{
    switch (m_controller.state()) {
    case IslandState::activity:
        return m_controller.activity() ? m_activityView : nullptr;
    case IslandState::expanded:
        return m_expandedView;
    case IslandState::compact:
        return m_compactView;
    case IslandState::resting:
        break;
    }
    return nullptr;
}

// Uses the state's final size, not the springs' current one. The content is laid out once and the
// moving mask uncovers it. In a view 400 wide, a state 200 wide gives x = (400 - 200) / 2 = 100.
QRect IslandRootView::contentRect(IslandState state) const
{
    const QSizeF s = velta::size(state, m_controller.metrics(), Preferences::scale(m_controller.prefs().islandSize()));
    return QRectF((width() - s.width()) / 2, 0, s.width(), s.height()).toRect();
}

// Runs on state, activity, preference and size changes alike. When the wanted widget is already
// shown, the blurs are left alone and just its data, place and mask are refreshed.
void IslandRootView::updateContent()
{
    QWidget *wanted = wantedContent();
    const auto now = ContinuousClock::now();
    if (wanted != m_content) {
        if (m_content) {
            // The effect comes off before the picture is taken, so the picture holds the plain
            // content and the blur-out look is applied when it is drawn. It must also go before
            // m_content changes, as it belongs to the old widget.
            if (m_contentEffect)
                m_content->setGraphicsEffect(nullptr);
            m_contentEffect = nullptr;
            if (!reduceMotion()) {
                // What left stays on screen as a picture while it blurs away.
                m_leaving = QPixmap(m_content->size() * m_paintedRatio);
                // The picture has device pixels but is painted in logical units: content of 200 x
                // 40 at a ratio of 2 becomes 400 x 80 pixels.
                m_leaving.setDevicePixelRatio(m_paintedRatio);
                m_leaving.fill(Qt::transparent);
                QPainter p(&m_leaving);
                if (m_content == m_activityView)
                    m_activityView->paint(p, now);
                else
                    m_content->render(&p, {}, {}, QWidget::DrawChildren);
                p.end();
                m_leavingPos = m_content->pos();
                // There is room for one leaving picture; a further change during a blur-out
                // replaces it and starts the time again.
                m_leaveStart = now;
                m_leavingLook = BlurReplace::leaving(0);
            }
            m_content->hide();
        }
        // Reset even when nothing follows, so that a blur-in cut short does not keep the clock
        // running for an empty island.
        m_enterStart.reset();
        m_enterLook = {};
        m_content = wanted;
        if (m_content && !reduceMotion()) {
            m_enterStart = now;
            m_enterLook = BlurReplace::entering(0);
        }
        updateContentEffect();
        runFrames();
    }
    if (m_content == m_activityView) {
        m_activityView->setReduceMotion(reduceMotion());
        // The dereference relies on wantedContent(), which returns this view only while the
        // controller has an activity.
        m_activityView->setActivity(*m_controller.activity());
    } else if (m_activityView->activity()) {
        m_activityView->clearActivity(); // the next activity arrives as new, without a bounce
    }
    if (m_content) {
        m_content->setGeometry(contentRect(m_controller.state()));
        m_content->show();
    }
    // Done at once rather than after the frame: the mask is relative to the content's position,
    // which may just have changed.
    geometryStep();
}

QRectF IslandRootView::islandRect() const
{
    const double w = m_width->value();
    return {(width() - w) / 2, 0, w, m_height->value()};
}

// The squash scales about the vertical centre line, with the height untouched. The transforms
// apply in reverse order of the calls: with the centre at 200 and a factor of 0.9, x = 100 becomes
// -100, then -90, then 110.
QPainterPath IslandRootView::islandPath() const
{
    QPainterPath path = NotchShape{m_topRadius->value(), m_bottomRadius->value()}.path(islandRect());
    if (m_dropScale == 1.0)
        return path;
    const double cx = width() / 2.0;
    QTransform t;
    t.translate(cx, 0);
    t.scale(m_dropScale, 1);
    t.translate(-cx, 0);
    return t.map(path);
}

// The content already has its final size, so without this mask it would stick out of an outline
// that is still growing.
void IslandRootView::geometryStep()
{
    if (m_content)
        m_content->setMask(regionOf(islandPath().translated(-m_content->pos())));
    Q_EMIT islandPathChanged();
    update();
}

// The island is centred by the view's width, so the content has to be placed again.
void IslandRootView::resizeEvent(QResizeEvent *)
{
    updateContent();
}

const IslandRootView::Backdrop &IslandRootView::backdrop(double pixelRatio)
{
    const Preferences &prefs = m_controller.prefs();
    // Whatever the picture depends on has to be in this key, or a stale picture is shown. A shadow
    // of 0.001 or less counts as 0, which also spares the larger picture a shadow needs.
    BackdropKey key{m_width->value(),
                    m_height->value(),
                    m_topRadius->value(),
                    m_bottomRadius->value(),
                    m_dropScale,
                    m_shadowVisible && m_shadow->value() > 0.001 ? m_shadow->value() : 0,
                    IslandSurface{m_expanded->value(), prefs.glassStyle(), prefs.glassClarity(), prefs.tintStrength(),
                                  m_controller.metrics().height},
                    size(), pixelRatio};
    Backdrop &made = m_backdrops[pixelRatio];
    if (!made.image.isNull() && key == made.key)
        return made;
    m_backdropPath = islandPath();
    // Only what the outline and its shadow cover, in whole device pixels: the resting
    // island is a thin strip of a window sized for the open one.
    const QRectF outline = m_backdropPath.boundingRect().adjusted(-1, -1, 1, 1);
    // The shadow lies 10 lower and reaches 20 beyond its outline. These numbers must match the
    // offset and the widest pen below, or its rim is cut off.
    QRectF covered = outline;
    if (key.shadow > 0)
        covered |= outline.translated(0, 10).adjusted(-20, -20, 20, 20);
    const double ratio = key.pixelRatio;
    // Rounded outwards to whole device pixels, then limited to the view. At a ratio of 1.5 a left
    // edge at 10.5 lies at 15.75 and the picture starts at pixel 15.
    const QRect pixels = QRectF(covered.topLeft() * ratio, covered.size() * ratio).toAlignedRect() &
                         QRect(QPoint(), size() * ratio);
    made.origin = pixels.topLeft();
    made.image = QImage(pixels.size(), QImage::Format_ARGB32_Premultiplied);
    made.image.setDevicePixelRatio(ratio);
    made.image.fill(Qt::transparent);
    QPainter painter(&made.image);
    // Lets the code below paint in view coordinates; the origin is in device pixels, hence the
    // division.
    painter.translate(-QPointF(made.origin) / ratio);
    if (key.shadow > 0) {
        // A soft shadow 10 below the island, built from widening translucent outlines.
        painter.setRenderHint(QPainter::Antialiasing);
        const QPainterPath offset = m_backdropPath.translated(0, 10);
        const int steps = 10;
        // The pens run from 40 wide, reaching 20 out, down to 4 wide, reaching 2. With a shadow of
        // 0.35 each adds an opacity of 0.035, and more of them overlap nearer the outline, so it
        // darkens inwards.
        for (int i = steps; i >= 1; --i) {
            QColor c(0, 0, 0);
            c.setAlphaF(float(key.shadow / steps));
            painter.setPen(QPen(c, 2.0 * i * 20 / steps, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            painter.drawPath(offset);
        }
        painter.fillPath(offset, QColor(0, 0, 0, int(255 * key.shadow)));
    }
    // Painted last, so the surface covers the part of the shadow that lies beneath the island.
    key.surface.paint(painter, m_backdropPath);
    made.key = key;
    return made;
}

void IslandRootView::paintSurface(QPainter &painter, const QRegion &region)
{
    m_paintedRatio = paintRatio(painter);
    const Backdrop &made = backdrop(m_paintedRatio);
    const QImage &image = made.image;
    const double ratio = image.devicePixelRatio();
    for (const QRect &r : region) {
        // The rectangle in the picture's pixels, which may reach past its edges; the target then
        // shrinks by the same amount. With a ratio of 2 and an origin of 100, a rectangle at x =
        // 40, 20 wide, asks for -20 to 20. Pixels 0 to 20 exist, so 10 units are drawn at x = 50.
        const QRectF wanted(QPointF(r.topLeft()) * ratio - QPointF(made.origin), QSizeF(r.size()) * ratio);
        const QRectF source = wanted & QRectF(image.rect());
        if (!source.isEmpty())
            painter.drawImage(QRectF(QPointF(r.topLeft()) + (source.topLeft() - wanted.topLeft()) / ratio,
                                     source.size() / ratio),
                              image, source);
    }
    if (!m_leaving.isNull()) {
        painter.save();
        painter.setClipRegion(region, Qt::IntersectClip);
        // Keeps the leaving picture within the outline while the island shrinks below the size it
        // was taken at.
        painter.setClipPath(m_backdropPath, Qt::IntersectClip);
        BlurReplace::draw(painter, m_leaving, m_leavingPos, m_leavingLook);
        painter.restore();
    }
}

void IslandRootView::paintEvent(QPaintEvent *event)
{
    QPainter painter(this);
    paintSurface(painter, event->region());
}

// The painter works in the child's coordinates and is shifted to this view's, so the child must be
// a descendant of this view.
void IslandRootView::paintUnder(QPainter &painter, const QWidget &child, const QRect &area)
{
    const QPoint offset = child.mapTo(this, QPoint());
    const QRect mine = area.translated(offset);
    painter.save();
    painter.translate(-offset);
    // What the window lays under everything: nothing when it is see-through, else its
    // background colour.
    const QWidget *w = window();
    QBrush background(Qt::transparent);
    if (!w->testAttribute(Qt::WA_TranslucentBackground))
        background = w->palette().brush(w->autoFillBackground() ? w->backgroundRole() : QPalette::Window);
    // Source mode replaces what is there. Blending a transparent brush would change nothing and
    // leave the child's previous frame showing.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(mine, background);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    paintSurface(painter, QRegion(mine));
    painter.restore();
}

// A press outside the outline is ignored and so passes on to the parent widget.
void IslandRootView::mousePressEvent(QMouseEvent *event)
{
    m_pressedInside = islandPath().contains(event->position());
    event->setAccepted(m_pressedInside);
}

// A tap needs both press and release within the outline, each tested against the shape at that
// moment, as it may be moving. The flag is cleared first so that it cannot carry over to another
// release.
void IslandRootView::mouseReleaseEvent(QMouseEvent *event)
{
    const bool tap = m_pressedInside && islandPath().contains(event->position());
    m_pressedInside = false;
    if (tap && m_controller.state() != IslandState::expanded &&
        m_controller.prefs().openMode() == Preferences::OpenMode::click)
        m_controller.expand();
}

// Called on entering and on every accepted move, so the catcher hears dragEntered() or dragLeft()
// repeatedly and not just at its border.
bool IslandRootView::overCatcher(const QPointF &local, const QMimeData &mime)
{
    if (!m_catcher)
        return false;
    if (!m_catcher->contains(mapToGlobal(local))) {
        m_catcher->dragLeft();
        return false;
    }
    m_catcher->dragEntered(mime);
    return true;
}

void IslandRootView::dragEnterEvent(QDragEnterEvent *event)
{
    // Refused from the start while the shelf is off, so the source is told so.
    if (!event->mimeData()->hasUrls() || !m_controller.modules().isOn(VeltaModule::shelf))
        return event->ignore();
    overCatcher(event->position(), *event->mimeData());
    event->acceptProposedAction();
    m_controller.setDropTargeted(true);
}

// The conditions are tested again because the shelf can be switched off in the middle of a drag.
void IslandRootView::dragMoveEvent(QDragMoveEvent *event)
{
    if (!event->mimeData()->hasUrls() || !m_controller.modules().isOn(VeltaModule::shelf))
        return event->ignore();
    overCatcher(event->position(), *event->mimeData());
    event->acceptProposedAction();
}

void IslandRootView::dragLeaveEvent(QDragLeaveEvent *)
{
    if (m_catcher)
        m_catcher->dragLeft();
    m_controller.setDropTargeted(false);
}

// The target mark is cleared before the outcome is known, so a refused drop clears it too. Links
// that are not local files are left out: two files and a web link hand over two files, a web link
// alone is refused without asking acceptFiles.
bool IslandRootView::takeDrop(const QMimeData &mime)
{
    m_controller.setDropTargeted(false);
    QList<QUrl> files;
    for (const QUrl &url : mime.urls())
        if (url.isLocalFile())
            files.append(url);
    return m_controller.modules().isOn(VeltaModule::shelf) && !files.isEmpty() && acceptFiles && acceptFiles(files);
}

// Away from the catcher, or without one, the drop goes the ordinary way. The catcher gets the
// whole drop, not just its local files; with the shelf off it is told the drag has left, since no
// other event will say so.
bool IslandRootView::takeDrop(const QMimeData &mime, const QPointF &global)
{
    if (!m_catcher || !m_catcher->contains(global))
        return takeDrop(mime);
    m_controller.setDropTargeted(false);
    if (!m_controller.modules().isOn(VeltaModule::shelf)) {
        m_catcher->dragLeft();
        return false;
    }
    return m_catcher->dropped(mime);
}

// Qt sends no leave event after a drop, which is why takeDrop() ends the drag's state itself.
void IslandRootView::dropEvent(QDropEvent *event)
{
    if (!takeDrop(*event->mimeData(), mapToGlobal(event->position())))
        return event->ignore();
    event->acceptProposedAction();
}

} // namespace velta
