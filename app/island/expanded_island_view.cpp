/*
 * Builds the open island: header buttons on both sides of the notch, one page in the middle and a
 * tab bar along the bottom. Its buttons change only the controller's page or a preference, and the
 * signals that follow lead back to updatePage, updateHeader or rebuildTabs, which read the current
 * state again. updatePage replaces the page widget; in an animated change the frame clock drives
 * stepTransition, while paintEvent draws a picture of the old page blurring away. layoutChildren
 * places everything and runs again whenever the size, the tabs or the header change.
 */
#include "island/expanded_island_view.h"

#include "activities/live_activity_view.h"
#include "design/drawing_caches.h"
#include "design/island_font.h"
#include "design/paint_ratio.h"
#include "design/symbol.h"
#include "shell/velta_style.h"
#include "island/island_pages.h"
#include "design/pressable_button.h"
#include "lock/velta_lock.h"
#include "music/now_playing_store.h"
#include "platform/delayed_call.h"
#include "animation/frame_clock.h"
#include "platform/platform.h"
#include "shell/modules.h"
#include "shell/preferences.h"
#include "services/services.h"
#include "weather/weather_store.h"

#include <QIcon>
#include <QHideEvent>
#include <QShowEvent>
#include <QPainter>
#include <QPainterPath>

namespace velta {

namespace {

constexpr double tabWidth = 34;
constexpr double tabHeight = 22;
constexpr double tabSpacing = 4;
constexpr double tabTop = 4;
constexpr double tabBottom = 8;
constexpr double pagePadding = 14;
constexpr double pageTop = 8;
constexpr double sourceIconSize = 15;
constexpr double rightSpacing = 8;
constexpr double equalizerWidth = 20;

bool isVelta(const Preferences &prefs)
{
    return prefs.glassStyle() == Preferences::GlassStyle::velta;
}

} // namespace

// The player's icon, drawn at the ratio it is painted at: a picture set once would be the
// screen's, enlarged where the island is drawn at an output's scale.
class PlayerIconView : public QWidget {
public:
    using QWidget::QWidget;
    void setIcon(const QIcon &icon)
    {
        m_icon = icon;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        const QPixmap pm = m_icon.pixmap(size(), paintRatio(p));
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        // The target is in logical units and the source in device pixels: at a ratio of 2, a 30 ×
        // 30 picture fills the 15 × 15 view.
        p.drawPixmap(QRectF(rect()), pm, QRectF(pm.rect()));
    }

private:
    QIcon m_icon;
};

ExpandedIslandView::ExpandedIslandView(IslandController &controller, IslandContext &context, double ears,
                                       QWidget *parent)
    : QWidget(parent)
    , m_controller(controller)
    , m_context(context)
    , m_ears(ears)
    , m_releaseMemory(new DelayedCall(this))
{
    // The click handler below captures this reference, which leads to the controller's own object
    // and not to a local, so the preferences must outlive the view.
    Preferences &prefs = controller.prefs();

    m_glass = new PressableButton({}, this);
    m_glass->setAccessibleName(QStringLiteral("Cristal azul"));
    // Only writes the preference; the button's look and its bounce follow from glassStyleChanged,
    // so they also react when the style is changed elsewhere.
    connect(m_glass, &QAbstractButton::clicked, this, [&prefs] {
        prefs.setGlassStyle(isVelta(prefs) ? Preferences::GlassStyle::clear : Preferences::GlassStyle::velta);
    });

    m_sourceIcon = new PlayerIconView(this);
    // The icon is only decoration: clicks on it go to the widget underneath.
    m_sourceIcon->setAttribute(Qt::WA_TransparentForMouseEvents);

    m_equalizer = new PressableButton({}, this);
    // Closing the equalizer leads to the music page, whichever page it was opened from.
    connect(m_equalizer, &QAbstractButton::clicked, this, [this] {
        m_controller.setPage(m_controller.page() == IslandController::Page::equalizer
                                 ? IslandController::Page::music
                                 : IslandController::Page::equalizer);
    });

    connect(&controller, &IslandController::pageChanged, this, [this] {
        updatePage(true);
        updateHeader();
    });
    connect(&controller.modules(), &Modules::statesChanged, this, &ExpandedIslandView::rebuildTabs);
    connect(&prefs, &Preferences::glassStyleChanged, this, [this] {
        // A new change restarts the bounce from its beginning. The clock is keyed by this view,
        // whereas the page transition is keyed by the page, so stopping one leaves the other
        // running. The update after the reset paints the button once more at its normal size.
        m_glassBounce = ContinuousClock::now();
        FrameClock::shared().start(this, [this](ContinuousClock::time_point now) {
            if (!m_glassBounce || seconds(now - *m_glassBounce) >= LiveActivityView::bounceDuration) {
                m_glassBounce.reset();
                FrameClock::shared().stop(this);
            }
            m_glass->update();
        });
        updateHeader();
    });
    // These all end in updateHeader because the source decides the icon and its name, and the
    // equalizer state and the palette decide the button's colour.
    NowPlayingStore *store = &context.store;
    for (auto signal : {&NowPlayingStore::sourceChanged, &NowPlayingStore::sourceIconChanged,
                        &NowPlayingStore::equalizerChanged, &NowPlayingStore::paletteChanged})
        connect(store, signal, this, &ExpandedIslandView::updateHeader);
    // There may be no lock. Locking and unlocking swap the page without animation, so no picture
    // of a page that has just been locked is taken to fade out.
    if (VeltaLock *lock = context.services.lock.get()) {
        connect(lock, &VeltaLock::enabledChanged, this, [this] { updatePage(false); });
        connect(lock, &VeltaLock::isLockedChanged, this, [this] { updatePage(false); });
    }

    // The tabs come before the page, because pageRect leaves room for the bar only when there are
    // tab buttons.
    rebuildTabs();
    updateHeader();
    updatePage(false);
}

std::vector<ExpandedIslandView::Tab> ExpandedIslandView::tabs() const
{
    using Page = IslandController::Page;
    const Modules &modules = m_controller.modules();
    // Music is there whatever modules are on, so the list is not empty. The equalizer has no
    // entry; it counts as part of music.
    std::vector<Tab> list{{Page::music, QStringLiteral("music.note"), QStringLiteral("Música")}};
    if (modules.isOn(VeltaModule::shelf))
        list.push_back({Page::shelf, QStringLiteral("tray.full.fill"), QStringLiteral("Tablero")});
    if (modules.isOn(VeltaModule::clipboard))
        list.push_back({Page::clipboard, QStringLiteral("list.clipboard.fill"), QStringLiteral("Portapapeles")});
    if (modules.isOn(VeltaModule::voiceNotes))
        list.push_back({Page::notes, QStringLiteral("waveform"), QStringLiteral("Nota de voz")});
    if (modules.isOn(VeltaModule::timer))
        list.push_back({Page::timer, QStringLiteral("timer"), QStringLiteral("Temporizador")});
    return list;
}

void ExpandedIslandView::rebuildTabs()
{
    m_tabs = tabs();
    for (PressableButton *b : m_tabButtons)
        delete b;
    // Must be emptied before updateHeader and layoutChildren run below, as both go through these
    // pointers.
    m_tabButtons.clear();
    // A single tab would offer no choice, so no bar is made and the page gets its space.
    if (m_tabs.size() >= 2) {
        for (const Tab &tab : m_tabs) {
            auto *button = new PressableButton({}, this);
            button->setAccessibleName(tab.label);
            button->setToolTip(tab.label);
            // Copied for the drawing function, because tab refers into m_tabs, which the next
            // rebuild replaces.
            const QString symbol = tab.symbol;
            button->setDrawLabel([button, symbol](QPainter &p, const QRectF &r) {
                // Read while painting, so a change of selection does not need a new drawing
                // function.
                const bool selected = button->isSelected();
                if (selected) {
                    QPainterPath capsule;
                    capsule.addRoundedRect(r, r.height() / 2, r.height() / 2);
                    p.fillPath(capsule, QColor(255, 255, 255, 41));
                }
                Symbol::draw(p, symbol, r, 11.5, selected ? QColor(Qt::white) : QColor(255, 255, 255, 128));
            });
            const IslandController::Page page = tab.page;
            connect(button, &QAbstractButton::clicked, this, [this, page] { m_controller.setPage(page); });
            // A child added to a parent that is already visible stays hidden until it is shown
            // explicitly.
            button->show();
            m_tabButtons.push_back(button);
        }
    }
    updateHeader();
    layoutChildren();
}

// Sets the whole header from the current state and keeps nothing of what was there before, so it
// can be called after any change, in any order.
void ExpandedIslandView::updateHeader()
{
    const bool velta = isVelta(m_controller.prefs());
    m_glass->setSelected(velta);
    m_glass->setToolTip(velta ? QStringLiteral("Volver al cristal transparente") : QStringLiteral("Cristal azul de Velta"));
    m_glass->setDrawLabel([this](QPainter &p, const QRectF &r) {
        const bool on = isVelta(m_controller.prefs());
        const QFont font = islandFont(p.font(), 11, QFont::DemiBold);
        const double textWidth = QFontMetricsF(font).horizontalAdvance(QStringLiteral("Velta"));
        const double symbolWidth = 11;
        const double x = r.center().x() - (symbolWidth + 4 + textWidth) / 2;
        double bounce = 1;
        // The scale is derived from the time that has passed when the button is painted; the frame
        // clock only has to ask for repaints.
        if (m_glassBounce)
            bounce = LiveActivityView::bounceScale(seconds(ContinuousClock::now() - *m_glassBounce));
        Symbol::draw(p, QStringLiteral("drop.fill"), QRectF(x, r.top(), symbolWidth, r.height()), 11,
                     on ? VeltaStyle::blue() : QColor(Qt::white), bounce);
        p.setFont(font);
        p.setPen(QColor(255, 255, 255, 230));
        p.drawText(QRectF(x + symbolWidth + 4, r.top(), textWidth + 1, r.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   QStringLiteral("Velta"));
    });

    const bool onEqualizer = m_controller.page() == IslandController::Page::equalizer;
    const QString eqText = onEqualizer ? QStringLiteral("Volver a la música") : QStringLiteral("Ecualizador");
    m_equalizer->setAccessibleName(eqText);
    m_equalizer->setToolTip(eqText);
    // The colour is captured by value, so it changes only when this method runs again. That is why
    // the store's equalizer and palette signals are connected to it.
    const QColor eqColour = equalizerColour();
    m_equalizer->setDrawLabel([eqColour](QPainter &p, const QRectF &r) {
        Symbol::draw(p, QStringLiteral("slider.vertical.3"), r, 11, eqColour);
    });

    const std::optional<QIcon> icon = m_context.store.sourceIcon();
    // Set before layoutChildren at the end, which reserves space for the icon only if it is not
    // hidden.
    m_sourceIcon->setVisible(icon.has_value());
    if (icon) {
        m_sourceIcon->setIcon(*icon);
        m_sourceIcon->setAccessibleName(m_context.store.source() == ScriptablePlayer::spotify
                                            ? QStringLiteral("Spotify")
                                            : QStringLiteral("Música"));
    }

    // The equalizer has no tab of its own, so the music tab stays selected while it is open.
    const IslandController::Page selected = onEqualizer ? IslandController::Page::music : m_controller.page();
    // Both bounds are needed: with only the music tab, m_tabs has one entry and m_tabButtons none.
    for (size_t i = 0; i < m_tabButtons.size() && i < m_tabs.size(); ++i)
        m_tabButtons[i]->setSelected(m_tabs[i].page == selected);
    layoutChildren();
}

QColor ExpandedIslandView::equalizerColour() const
{
    // The accent also shows while the equalizer page is open with the equalizer switched off.
    if (m_controller.page() == IslandController::Page::equalizer || m_context.store.equalizer().enabled)
        return m_context.store.accent();
    return QColor(255, 255, 255, 191);
}

bool ExpandedIslandView::privatePageLocked(IslandController::Page page) const
{
    using Page = IslandController::Page;
    // Only these three pages can be covered by the lock; music, the equalizer and the timer stay
    // open. Without a lock nothing is locked.
    if (page != Page::shelf && page != Page::clipboard && page != Page::notes)
        return false;
    const VeltaLock *lock = m_context.services.lock.get();
    return lock && lock->enabled() && lock->isLocked();
}

void ExpandedIslandView::updatePage(bool animate)
{
    const IslandController::Page page = m_controller.page();
    const bool locked = privatePageLocked(page);
    // The lock state is compared as well as the page, because the same page may have to change
    // between its content and the locked view. With both unchanged, the widget and whatever state
    // it holds are kept.
    if (m_page && m_shownPage == page && m_pageLocked == locked)
        return;
    // Animates only if there is an old page to show leaving, the view is on screen and the
    // preferences provide a spring; having none counts as no motion.
    animate = animate && m_page && isVisible() && m_controller.prefs().spring(true).has_value();
    if (m_page) {
        if (animate) {
            // What left stays on screen as a picture while it blurs away.
            m_leaving = m_page->grab();
        }
        // The picture has to be taken before this. The old page's graphics effect goes with it, so
        // m_pageEffect is set to null below.
        delete m_page;
    }
    m_shownPage = page;
    m_pageLocked = locked;
    const IslandPages &pages = m_context.pages;
    const IslandPageFactory &factory = locked ? pages.locked : pages.of(page);
    QWidget *widget = factory ? factory(m_controller, m_context, this) : nullptr;
    // A page without a factory, or whose factory returns nothing, becomes a blank widget, so the
    // code below can rely on m_page.
    if (!widget)
        widget = new QWidget(this);
    m_page = widget;
    m_page->setGeometry(pageRect().toAlignedRect());
    m_pageEffect = nullptr;
    if (animate) {
        m_pageEffect = new BlurReplaceEffect(m_page);
        // Set before the page is shown, so that it does not appear sharp for one frame. The page
        // owns the effect from the next line on.
        m_pageEffect->setLook(BlurReplace::entering(0));
        m_page->setGraphicsEffect(m_pageEffect);
        m_transitionStart = ContinuousClock::now();
        m_transitionT = 0;
        FrameClock::shared().start(m_page, [this](ContinuousClock::time_point now) { stepTransition(now); });
    } else {
        // Also ends a transition still under way: without a start time, stepTransition and
        // paintEvent both return early.
        m_leaving = QPixmap();
        m_transitionStart.reset();
    }
    m_page->show();
    // A newly created child lies above its siblings, so the header buttons are brought back to the
    // front.
    m_glass->raise();
    m_equalizer->raise();
    update();
}

void ExpandedIslandView::stepTransition(ContinuousClock::time_point now)
{
    if (!m_transitionStart)
        return;
    // The largest possible time point stands for "finish now" and goes straight to the final
    // state.
    const double t = now == ContinuousClock::time_point::max() ? BlurReplace::duration
                                                                : seconds(now - *m_transitionStart);
    m_transitionT = t;
    if (m_pageEffect)
        m_pageEffect->setLook(BlurReplace::entering(t));
    if (t >= BlurReplace::duration) {
        m_transitionStart.reset();
        m_leaving = QPixmap();
        if (m_page) {
            FrameClock::shared().stop(m_page);
            // Without the effect the settled page paints directly. m_pageEffect is cleared
            // afterwards, since it would point at a deleted object.
            m_page->setGraphicsEffect(nullptr); // deletes the effect
        }
        m_pageEffect = nullptr;
    }
    update();
}

double ExpandedIslandView::headerHalfWidth() const
{
    // The width left on one side of the notch. A view 400 wide with ears of 10 and a notch of 180
    // gives (400 − 20 − 180) / 2 = 100; a view narrower than that sum gives 0.
    return std::max(0.0, (width() - 2 * m_ears - m_controller.metrics().width) / 2);
}

QRectF ExpandedIslandView::pageRect() const
{
    const double top = m_controller.metrics().height + pageTop;
    // The bar takes 8 + 22 + 4 = 34 from the bottom. With a notch height of 32 and a view 200
    // high, the page runs from 40 to 166. Its size is kept from going negative in a very small
    // view.
    const double bottom = m_tabButtons.empty() ? height() : height() - tabBottom - tabHeight - tabTop;
    const double inset = pagePadding + m_ears;
    return {inset, top, std::max(0.0, width() - 2 * inset), std::max(0.0, bottom - top)};
}

QRectF ExpandedIslandView::sourceIconRect() const
{
    // isHidden tells whether the icon itself was hidden, so the answer holds while the island is
    // not on screen; isVisible would then be false in either case.
    return m_sourceIcon->isHidden() ? QRectF() : QRectF(m_sourceIcon->geometry());
}

void ExpandedIslandView::layoutChildren(bool withText)
{
    const NotchMetrics &metrics = m_controller.metrics();
    const double half = headerHalfWidth();
    const double buttonHeight = std::max(0.0, metrics.height - 6);
    const double buttonTop = (metrics.height - buttonHeight) / 2;

    // Left half: the glass toggle, centred. Measuring its text loads the fonts, which a
    // hidden view does not need yet: it is laid out again when shown or sized.
    if (withText || isVisible()) {
        const QFont font = islandFont(this->font(), 11, QFont::DemiBold);
        // Padding, symbol, gap, text and padding. The symbol width, gap and font must match what
        // updateHeader draws, or the label no longer fits its button.
        const double glassWidth = 6 + 11 + 4 + QFontMetricsF(font).horizontalAdvance(QStringLiteral("Velta")) + 6;
        const double leftCentre = m_ears + half / 2;
        m_glass->setGeometry(QRectF(leftCentre - glassWidth / 2, buttonTop, glassWidth, buttonHeight).toAlignedRect());
    }

    // Right half: the source icon (when there is one) and the equalizer button, centred.
    const bool icon = !m_sourceIcon->isHidden();
    // With an icon the group is 15 + 8 + 20 = 43 wide, without one 20, and it stays centred in
    // both cases.
    const double rightWidth = (icon ? sourceIconSize + rightSpacing : 0) + equalizerWidth;
    const double rightCentre = width() - m_ears - half / 2;
    double x = rightCentre - rightWidth / 2;
    if (icon) {
        m_sourceIcon->setGeometry(QRectF(x, (metrics.height - sourceIconSize) / 2, sourceIconSize, sourceIconSize)
                                      .toRect());
        x += sourceIconSize + rightSpacing;
    }
    m_equalizer->setGeometry(QRectF(x, buttonTop, equalizerWidth, buttonHeight).toRect());

    // The tab bar, centred along the bottom.
    const double n = double(m_tabButtons.size());
    // Five tabs take 5 × 34 + 4 × 4 = 186, so in a view 400 wide they start at 107. The maximum
    // keeps the spacing from going negative when there are no tabs.
    double tx = (width() - (n * tabWidth + std::max(0.0, n - 1) * tabSpacing)) / 2;
    const double ty = height() - tabBottom - tabHeight;
    for (PressableButton *b : m_tabButtons) {
        b->setGeometry(QRectF(tx, ty, tabWidth, tabHeight).toRect());
        tx += tabWidth + tabSpacing;
    }
    // The page is fitted again because the appearance or loss of the tab bar changes its height.
    if (m_page)
        m_page->setGeometry(pageRect().toAlignedRect());
}

void ExpandedIslandView::resizeEvent(QResizeEvent *)
{
    layoutChildren(true);
}

void ExpandedIslandView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Spontaneous events come from the window system, for example when a window is restored, and
    // do not mean that the island was opened.
    if (event->spontaneous())
        return;
    layoutChildren(true);
    // Opening again before the delayed release has run keeps the drawing caches.
    m_releaseMemory->cancel();
    // The music page shows the weather card while nothing is loaded; the store decides
    // how often it really fetches.
    if (m_context.store.info().title.empty())
        if (WeatherStore *weather = m_controller.weather())
            weather->refreshIfNeeded();
}

void ExpandedIslandView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    if (event->spontaneous())
        return;
    // The pages opened while the island was open freed much of what they made; a
    // closed island holds on to none of it, nor to what drawing them cached.
    m_releaseMemory->start(2.0, [] {
        // The caches go first, so that the memory they free is included in what is given back
        // next.
        forgetDrawingCaches();
        Platform::releaseFreedMemory();
    });
}

void ExpandedIslandView::paintEvent(QPaintEvent *)
{
    // Apart from a transition there is nothing to paint here, as the children draw themselves.
    // They are drawn after their parent, so the new page appears over the picture of the old one.
    if (m_leaving.isNull() || !m_transitionStart)
        return;
    QPainter p(this);
    // Uses the time stored by stepTransition rather than reading the clock, so the leaving picture
    // and the entering page are at the same moment of the transition.
    BlurReplace::draw(p, m_leaving, pageRect().topLeft(), BlurReplace::leaving(m_transitionT));
}

} // namespace velta
