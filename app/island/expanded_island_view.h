#pragma once

#include "design/blur_replace.h"
#include "island/island_controller.h"
#include "platform/continuous_clock.h"

#include <QPixmap>
#include <QPointer>
#include <QWidget>

#include <optional>
#include <vector>

namespace velta {

class DelayedCall;
class PlayerIconView;
class PressableButton;
struct IslandContext;

// The open island: a header level with the notch (the glass toggle on the left; the
// playing application's icon and the equalizer button on the right), the page the
// controller has chosen, and a tab bar for the music page and the switched-on modules'
// pages. Pages come from the context's factories; the shelf, clipboard and notes pages
// give way to the locked view while the lock is on and locked. Laid out over the whole
// open island, which hangs from the top of this view.
class ExpandedIslandView : public QWidget {
    Q_OBJECT
public:
    struct Tab {
        IslandController::Page page;
        QString symbol;
        QString label;
    };

    ExpandedIslandView(IslandController &controller, IslandContext &context, double ears, QWidget *parent = nullptr);

    // The tabs for the switched-on modules, music first.
    std::vector<Tab> tabs() const;
    // The page as the page switch shows it: a private page under the lock shows the
    // locked view instead.
    bool showsLockedView() const { return m_pageLocked; }
    QWidget *pageWidget() const { return m_page; }
    // The rectangle the page fills.
    QRectF pageRect() const;

    PressableButton *glassToggle() const { return m_glass; }
    PressableButton *equalizerButton() const { return m_equalizer; }
    const std::vector<PressableButton *> &tabButtons() const { return m_tabButtons; }
    // Where the source icon is drawn; empty without one.
    QRectF sourceIconRect() const;

    // Moves a page change's blur to `now`; the frame clock does this, tests choose.
    void stepTransition(ContinuousClock::time_point now);

    // The equalizer symbol's colour: the accent while the equalizer page is shown or the
    // equalizer is on, dimmed white otherwise.
    QColor equalizerColour() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void rebuildTabs();
    void updatePage(bool animate);
    void updateHeader();
    void layoutChildren(bool withText = false);
    bool privatePageLocked(IslandController::Page page) const;
    double headerHalfWidth() const;

    IslandController &m_controller;
    IslandContext &m_context;
    double m_ears;
    PressableButton *m_glass;
    PressableButton *m_equalizer;
    PlayerIconView *m_sourceIcon;
    std::optional<ContinuousClock::time_point> m_glassBounce;
    std::vector<PressableButton *> m_tabButtons;
    std::vector<Tab> m_tabs;
    QPointer<QWidget> m_page;
    std::optional<IslandController::Page> m_shownPage;
    bool m_pageLocked = false;
    BlurReplaceEffect *m_pageEffect = nullptr;
    std::optional<ContinuousClock::time_point> m_transitionStart;
    double m_transitionT = 0;
    QPixmap m_leaving;
    DelayedCall *m_releaseMemory;
};

} // namespace velta
