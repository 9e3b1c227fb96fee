#pragma once

#include "animation/spring.h"

#include <QList>
#include <QPointer>
#include <QSet>
#include <QUuid>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QPainter;

namespace velta {

class SpringAnimator;

// A row or column of items of one size, kept by id, meant to sit in a scroll area. Only
// the items in view (and a few beside them) exist as widgets, so a list of thousands
// costs what its visible part does. When the ids change with a spring, a new item comes
// in fading (and growing from `appearScale`), a removed one leaves the same way where it
// stood, and the others glide to their new places; without a spring all of it jumps.
// An item paints itself through paintPresence(). Main thread only.
class TransitionList : public QWidget {
    Q_OBJECT
public:
    // Builds the widget of the item at `index` of the ids, as a child of the list.
    using Make = std::function<QWidget *(int index, QWidget *parent)>;

    TransitionList(Qt::Orientation orientation, int itemLength, int spacing, bool centred, double appearScale,
                   QWidget *parent = nullptr);
    ~TransitionList() override;

    void setMake(Make make) { m_make = std::move(make); }
    void setIds(const QList<QUuid> &ids, std::optional<Spring> spring);
    const QList<QUuid> &ids() const { return m_ids; }

    // The widgets of the items that exist, in the ids' order (leaving ones not counted).
    QList<QWidget *> items() const;
    // Item widgets that are leaving.
    QList<QWidget *> leaving() const;
    // How far an item's widget is in: 0 gone … 1 fully there.
    static double presence(const QWidget *item);
    // Sets `p` up to paint `item` as far in as it is: its opacity and, for a list whose
    // items grow in, its scale about the item's centre.
    static void paintPresence(QPainter &p, const QWidget *item);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void resizeEvent(QResizeEvent *event) override;
    void moveEvent(QMoveEvent *event) override;

private:
    struct Entry {
        QUuid id;
        QPointer<QWidget> widget;
        std::unique_ptr<SpringAnimator> at;       // position along the axis
        std::unique_ptr<SpringAnimator> presence; // 0 … 1
    };

    int contentLength(int count) const;
    int start() const;
    int slot(int index) const;
    // The indices of the ids that should exist: those in view and a few beside them.
    std::pair<int, int> wanted() const;
    void place(Entry &entry) const;
    void layoutItems(std::optional<Spring> spring);
    void leave(std::unique_ptr<Entry> entry, std::optional<Spring> spring);

    Qt::Orientation m_orientation;
    int m_itemLength;
    int m_spacing;
    bool m_centred;
    double m_appearScale;
    Make m_make;
    QList<QUuid> m_ids;
    // Entries of existing items, keyed by position in m_ids order.
    std::vector<std::unique_ptr<Entry>> m_entries;
    std::vector<std::unique_ptr<Entry>> m_leaving;
    // Ids that came with the change being laid out: their items grow in.
    QSet<QUuid> m_fresh;
    bool m_laying = false;
};

} // namespace velta
