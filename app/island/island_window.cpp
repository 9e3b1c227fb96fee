#include "island/island_window.h"

#include "design/pressable_button.h"
#include "island/expanded_island_view.h"
#include "island/island_controller.h"
#include "island/island_pages.h"
#include "services/services.h"
#include "shell/global_shortcut_manager.h"
#include "island/island_root_view.h"
#include "design/notch_metrics.h"
#include "platform/island_layer_surface.h"
#include "platform/window_shape.h"
#include "shell/modules.h"
#include "shell/preferences.h"
#include "shell/velta_style.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QRegion>
#include <QWindow>

#include <cmath>

namespace velta {

namespace {

// The ring around the control that has the keyboard, over everything the island draws.
class IslandFocusRing : public QWidget {
public:
    explicit IslandFocusRing(QWidget *window)
        : QWidget(window)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        connect(qApp, &QApplication::focusChanged, this, [this] {
            raise();
            update();
        });
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QWidget *focus = window()->focusWidget();
        if (!focus || !focus->hasFocus() || !focus->isVisible() || focus == window())
            return;
        const QRectF r = QRectF(QRect(focus->mapTo(window(), QPoint(0, 0)), focus->size())).adjusted(-2, -2, 2, 2);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(VeltaStyle::blue(), 2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(r, 7, 7);
    }
};

} // namespace

QRect IslandWindow::panelFrame(const ScreenInfo &screen, const NotchMetrics &metrics)
{
    const QPointF anchor = screen.islandAnchor();
    const double centre = anchor.x();
    // The largest open island (both wings at the large size, 170.8) plus 30 on each
    // side, and 40 below it; rounded up to an even width so the island, centred in the
    // window, lands on whole pixels.
    const int width = 2 * int(std::ceil((metrics.width + 230.8) / 2));
    const int height = int(std::ceil(metrics.height + 192));
    const int x = int(std::round(centre - width / 2.0));
    return {x, int(std::round(anchor.y())), width, height};
}

IslandWindow::IslandWindow(IslandController &controller, const ScreenInfo &screen, IslandContext *context,
                           std::unique_ptr<IslandLayerSurface> surface)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::X11BypassWindowManagerHint | Qt::WindowDoesNotAcceptFocus | Qt::NoDropShadowWindowHint)
    , m_controller(&controller)
    , m_root(new IslandRootView(controller, context, this))
    , m_surface(std::move(surface))
    , m_context(context)
{
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_X11DoNotAcceptFocus);
    setWindowTitle(QStringLiteral("Velta"));
    // Given the compositor's own surface, the window is drawn there and never shown
    // itself; the compositor blends what it is given over the windows below.
    if (m_surface)
        setAttribute(Qt::WA_DontShowOnScreen);
    m_composited = m_surface || WindowShape::compositing();
    if (m_composited) {
        setAttribute(Qt::WA_TranslucentBackground);
    } else {
        // Whatever the outline leaves uncovered for an instant is black, like the island.
        QPalette p = palette();
        p.setColor(QPalette::Window, Qt::black);
        setPalette(p);
        setAutoFillBackground(true);
        m_catcher = PointerCatcher::create();
        if (m_catcher)
            connect(m_catcher.get(), &PointerCatcher::pointerEvent, this, &IslandWindow::pointerEvent);
    }
    m_root->setShadowVisible(m_composited);
    setGeometry(panelFrame(screen, controller.metrics()));
    m_root->setGeometry(rect());
    m_root->setMouseTracking(true);
    m_root->installEventFilter(this);

    m_edgeWatch.setInterval(40);
    connect(&m_edgeWatch, &QTimer::timeout, this, &IslandWindow::watchEdge);

    connect(m_root, &IslandRootView::islandPathChanged, this, &IslandWindow::updateMask);
    connect(&controller, &IslandController::stateChanged, this, &IslandWindow::updateInputShape);
    connect(&controller.prefs(), &Preferences::islandSizeChanged, this, &IslandWindow::updateInputShape);
    connect(&controller, &IslandController::keyboardOpenChanged, this, &IslandWindow::keyboardOpenChanged);
    m_focusRing = new IslandFocusRing(this);
    m_focusRing->setGeometry(rect());
    // The ring follows a control that moves with the page or the island.
    connect(&controller, &IslandController::stateChanged, m_focusRing, qOverload<>(&QWidget::update));
    connect(&controller, &IslandController::pageChanged, m_focusRing, qOverload<>(&QWidget::update));
    // After the views rebuilt what changed (they were connected first).
    auto joinTabChain = [this] {
        if (m_hasKeyboard)
            offerTabStops();
    };
    connect(&controller, &IslandController::pageChanged, this, joinTabChain);
    connect(&controller.modules(), &Modules::statesChanged, this, joinTabChain);

    controller.setPanel(this);
    winId(); // the native window exists from here on, so its shapes can be set
    if (m_surface)
        m_surface->setContent(this);
    // Another program's window raised over the island would take its pointer events
    // (the compositor keeps its own surface on top).
    if (!m_surface)
        m_keeper = StackKeeper::create(*windowHandle());
    if (m_keeper && m_catcher)
        connect(m_keeper.get(), &StackKeeper::raised, m_catcher.get(), &PointerCatcher::raise);
    updateMask();
    updateInputShape();
}

IslandWindow::~IslandWindow()
{
    if (m_hasKeyboard && windowHandle() && !m_surface)
        WindowShape::returnKeyboard(*windowHandle(), m_previousKeyboard);
    if (m_controller && m_controller->panel() == this)
        m_controller->setPanel(nullptr);
}

QRectF IslandWindow::frame() const
{
    return QRectF(geometry());
}

void IslandWindow::setIgnoresMouseEvents(bool ignores)
{
    if (m_ignores == ignores)
        return;
    m_ignores = ignores;
    updateInputShape();
}

void IslandWindow::updateInputShape()
{
    if (!windowHandle() || !m_controller)
        return;
    QRegion region = rect();
    if (m_ignores) {
        // The pointer counts as over the island within its hit rectangle; the part of it
        // above the screen's top edge is nowhere.
        const QRect hit = m_controller->hitRect().translated(-QPointF(pos())).toAlignedRect();
        region = QRegion(hit).intersected(rect());
    }
    if (m_surface)
        m_surface->setInputRegion(region);
    else
        WindowShape::setInputRegion(*windowHandle(), region);
    updateCatcher();
}

void IslandWindow::updateMask()
{
    if (m_composited)
        return;
    setMask(QRegion(m_root->islandPath().toFillPolygon().toPolygon()));
    updateCatcher();
}

void IslandWindow::updateCatcher()
{
    if (!m_catcher || !m_controller)
        return;
    QRegion region;
    if (isVisible()) {
        // The whole hit rectangle takes the pointer: the window within the outline, the
        // catcher around it.
        const QRect hit = m_controller->hitRect().toAlignedRect().intersected(geometry());
        region = QRegion(hit).subtracted(mask().translated(pos()));
    }
    m_catcher->setRegion(region);
}

QRegion IslandWindow::catcherRegion() const
{
    return m_catcher ? m_catcher->region() : QRegion();
}

void IslandWindow::pointerEvent()
{
    if (!m_controller)
        return;
    m_controller->pointerMoved();
    if (m_controller->pointerInside() && !pointerOverOurWindows())
        m_edgeWatch.start();
}

bool IslandWindow::pointerOverOurWindows() const
{
    return m_pointerOverWindow || (m_catcher && m_catcher->pointerInside());
}

void IslandWindow::watchEdge()
{
    if (!m_controller)
        return;
    // With a compositor the window's input covers the whole hit rectangle, without one
    // the catcher covers what the outline leaves; then a pointer over neither is out,
    // whatever position the X server still reports.
    if ((m_composited || m_catcher) && !pointerOverOurWindows())
        m_controller->pointerGone();
    else
        m_controller->pointerMoved();
    if (!m_controller->pointerInside())
        m_edgeWatch.stop();
}

bool IslandWindow::event(QEvent *event)
{
    switch (event->type()) {
    case QEvent::Show:
    case QEvent::Hide:
        QTimer::singleShot(0, this, &IslandWindow::updateCatcher);
        break;
    case QEvent::Enter:
        m_pointerOverWindow = true;
        m_edgeWatch.stop();
        pointerEvent();
        break;
    case QEvent::Leave:
        m_pointerOverWindow = false;
        pointerEvent();
        break;
    case QEvent::WindowActivate:
        // The keyboard came (the shortcut opened the island): to a control whose press
        // undoes nothing, the tab of the page shown, so that a Return meant for another
        // window cancels no timer and stops no recording.
        if (m_hasKeyboard && !keyboardFocus()) {
            if (QWidget *tab = shownTab())
                tab->setFocus(Qt::TabFocusReason);
            else
                focusNextPrevChild(true);
        }
        break;
    case QEvent::Resize:
        if (m_focusRing)
            m_focusRing->setGeometry(rect());
        break;
    default:
        break;
    }
    return QWidget::event(event);
}

void IslandWindow::keyboardOpenChanged(bool open)
{
    if (!windowHandle() || open == m_hasKeyboard)
        return;
    m_hasKeyboard = open;
    if (open) {
        offerTabStops();
        if (m_surface) {
            // The surface's keys come to the window's handle: the shortcut is read there,
            // before a focused button takes its key.
            if (!m_watchingSurfaceKeys) {
                m_watchingSurfaceKeys = true;
                windowHandle()->installEventFilter(this);
            }
            m_surface->setKeyboard(true);
        } else {
            m_previousKeyboard = WindowShape::takeKeyboard(*windowHandle());
        }
        return;
    }
    if (QWidget *focus = focusWidget())
        focus->clearFocus();
    if (m_surface) {
        m_surface->setKeyboard(false);
        return;
    }
    WindowShape::returnKeyboard(*windowHandle(), m_previousKeyboard);
    m_previousKeyboard = 0;
}

void IslandWindow::offerTabStops()
{
    // Buttons are out of the Tab chain elsewhere (the settings' picture of the island
    // holds the same views); a page or tab built while the keyboard is here joins it too.
    for (QAbstractButton *button : findChildren<QAbstractButton *>())
        if (button->focusPolicy() == Qt::NoFocus)
            button->setFocusPolicy(Qt::TabFocus);
}

bool IslandWindow::isShortcut(const QKeyEvent &event) const
{
    if (!m_context || !m_context->services.shortcut)
        return false;
    const std::optional<ShortcutCombo> combo = m_context->services.shortcut->combo();
    return combo && ShortcutCombo::fromKeyEvent(event) == combo;
}

QWidget *IslandWindow::shownTab() const
{
    const ExpandedIslandView *expanded = m_root ? m_root->expandedView() : nullptr;
    if (!expanded)
        return nullptr;
    for (PressableButton *tab : expanded->tabButtons())
        if (tab->isSelected() && tab->isVisible() && tab->focusPolicy() != Qt::NoFocus)
            return tab;
    return nullptr;
}

QWidget *IslandWindow::keyboardFocus() const
{
    QWidget *focus = focusWidget();
    return focus && focus != this && focus->hasFocus() && focus->isVisible() ? focus : nullptr;
}

void IslandWindow::keyPressEvent(QKeyEvent *event)
{
    // Keys reach the window under the pointer where the focus follows it; only an island
    // opened by the shortcut answers them.
    if (!m_hasKeyboard) {
        QWidget::keyPressEvent(event);
        return;
    }
    // What the control with the focus left unused.
    switch (event->key()) {
    case Qt::Key_Escape:
        if (m_controller && m_controller->state() == IslandState::expanded)
            m_controller->toggle();
        return;
    case Qt::Key_Up:
    case Qt::Key_Left:
        focusNextPrevChild(false);
        return;
    case Qt::Key_Down:
    case Qt::Key_Right:
        focusNextPrevChild(true);
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (auto *button = qobject_cast<QAbstractButton *>(keyboardFocus())) {
            button->animateClick();
            return;
        }
        break;
    default:
        break;
    }
    QWidget::keyPressEvent(event);
}

bool IslandWindow::eventFilter(QObject *watched, QEvent *event)
{
    // With the keyboard on the compositor's surface, XWayland's key grab hears nothing: the
    // shortcut pressed again reaches the island here, and closes it like any press.
    if (watched == windowHandle() && event->type() == QEvent::KeyPress && m_hasKeyboard && isShortcut(*static_cast<QKeyEvent *>(event))) {
        m_controller->toggle();
        return true;
    }
    if (watched == m_root && event->type() == QEvent::MouseMove)
        pointerEvent();
    return QWidget::eventFilter(watched, event);
}

} // namespace velta
