#pragma once

#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

class QScrollArea;

namespace velta {

class Preferences;
class PressableButton;
class ShelfStore;
class TransitionList;

// The shelf page of the open island. Empty, it invites a drop inside a dashed frame
// that brightens while a file drag hovers over the island. With files, it shows their
// tiles (drag out, double-click to open, a menu to open, show in the folder or remove)
// and three actions: AirDrop (which does not exist here, so it is shown disabled),
// show all in the folder, and empty the shelf.
class ShelfView : public QWidget {
    Q_OBJECT
public:
    ShelfView(ShelfStore &shelf, const Preferences &prefs, QWidget *parent = nullptr);

    // Whether a drag is over the notch: the island tells it as it changes.
    bool dropTargeted() const { return m_dropTargeted; }
    void setDropTargeted(bool targeted);
    // The invitation's symbol and text; empty while the shelf has items.
    QString emptySymbol() const;
    QString emptyText() const;
    // The tiles that exist, in the shelf's order: those in view and a few beside them.
    QList<QWidget *> tiles() const;
    QList<PressableButton *> actions() const { return m_actions; }

    // The file name shown under a tile: at most two lines of `width`, the middle of a
    // longer name replaced by an ellipsis.
    static QStringList tileLines(const QString &name, const QFont &font, double width);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void rebuild();

    ShelfStore &m_shelf;
    const Preferences &m_prefs;
    bool m_dropTargeted = false;
    QScrollArea *m_scroll;
    TransitionList *m_strip;
    QWidget *m_actionColumn;
    QList<PressableButton *> m_actions;
    // The invitation's symbol bounces each time a drag comes or goes.
    QElapsedTimer m_bounce;
    QTimer m_bounceFrames;
};

} // namespace velta
