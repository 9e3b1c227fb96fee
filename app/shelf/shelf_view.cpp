/*
 * Draws the shelf page from the store's item list and sends the user's actions back to that store.
 * Each itemsChanged runs rebuild, which hands the item ids to the transition strip; the strip gets
 * its tiles from the make function set in the constructor. Removing and clearing only call the
 * store, whose signal then brings the page up to date. With no items the strip and buttons are
 * hidden and paintEvent draws the invitation, whose look follows the drop-targeted flag and a
 * timer-driven bounce.
 */
#include "shelf/shelf_view.h"

#include "design/outside_text.h"
#include "activities/live_activity_view.h"
#include "design/file_icons.h"
#include "design/island_font.h"
#include "design/paint_ratio.h"
#include "design/see_through.h"
#include "design/symbol.h"
#include "design/system_colors.h"
#include "design/transition_list.h"
#include "design/pressable_button.h"
#include "platform/log.h"
#include "shell/preferences.h"
#include "shelf/shelf_store.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QDrag>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHash>
#include <QIcon>
#include <QMenu>
#include <QMimeDatabase>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QSet>
#include <QUuid>
#include <QTextLayout>
#include <QVBoxLayout>

namespace velta {

namespace {

void openFile(const QUrl &url)
{
    // A failure is only logged; nothing is shown to the user here.
    if (!QDesktopServices::openUrl(url))
        qCInfo(lcApp) << "no application opened" << url;
}

constexpr int shelfIconSize = 40;

// One shelved file: its icon and name; dragged out it hands over the file itself.
class ShelfItemView : public QWidget {
public:
    ShelfItemView(ShelfStore &shelf, ShelfStore::Item item, QWidget *parent)
        : QWidget(parent)
        , m_shelf(shelf)
        , m_item(std::move(item))
        , m_name(m_item.url.fileName())
    {
        // The strip is created with the same 62 in ShelfView's constructor, so the two numbers
        // belong together.
        setFixedWidth(62);
        setToolTip(m_name);
        setAccessibleName(m_name);
        setAccessibleDescription(QStringLiteral("Arrástralo para usarlo; doble clic para abrirlo"));
        setCursor(Qt::OpenHandCursor);
        // The ratio the tile will be painted at is not known yet, so 0 is passed; paintEvent
        // fetches again if the icon's ratio turns out different.
        fetchIcon(0);
    }

    QUuid id() const { return m_item.id; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        TransitionList::paintPresence(p, this);
        const QFont font = islandFont(this->font(), 9, QFont::Medium);
        const QStringList lines = ShelfView::tileLines(m_name, font, width());
        const double lineHeight = QFontMetricsF(font).height();
        // Icon, a gap of 3 and the lines are centred as one block: two lines of 11 give 40 + 3 +
        // 22 = 65, so a tile 80 high starts at y = 7.5.
        const double total = shelfIconSize + 3 + lines.size() * lineHeight;
        double y = (height() - total) / 2;
        const QRectF iconBox((width() - shelfIconSize) / 2.0, y, shelfIconSize, shelfIconSize);
        // Made again where the tile is drawn at another ratio than its screen's (the
        // island on a Wayland output's scale).
        if (const qreal ratio = paintRatio(p); !m_icon.isNull() && m_icon.devicePixelRatio() != ratio)
            fetchIcon(ratio);
        // The source rectangle is in the pixmap's own pixels, so at ratio 2 an 80 by 80 image
        // fills the 40 by 40 box.
        if (!m_icon.isNull())
            p.drawPixmap(iconBox, m_icon, QRectF(m_icon.rect()));
        // 43 is shelfIconSize plus the gap of 3 already counted in total; if the icon size
        // changes, this must change with it.
        y += 43;
        p.setFont(font);
        p.setPen(SystemColor::white(0.85));
        for (const QString &line : lines) {
            p.drawText(QRectF(0, y, width(), lineHeight), Qt::AlignHCenter | Qt::AlignTop, line);
            y += lineHeight;
        }
    }
    void mousePressEvent(QMouseEvent *e) override
    {
        if (e->button() == Qt::LeftButton)
            m_pressAt = e->position().toPoint();
    }
    void mouseMoveEvent(QMouseEvent *e) override
    {
        // A drag starts only with the left button held and the pointer at least the start distance
        // from the press, counted as |dx| + |dy|. Without the threshold, a slight movement during
        // a double click would start one.
        if (!(e->buttons() & Qt::LeftButton) ||
            (e->position().toPoint() - m_pressAt).manhattanLength() < QApplication::startDragDistance())
            return;
        auto *drag = new QDrag(this);
        auto *mime = new QMimeData;
        // The drag takes ownership of the mime data and Qt disposes of the drag, so neither is
        // deleted here.
        mime->setUrls({m_item.url});
        drag->setMimeData(mime);
        drag->setPixmap(m_icon);
        // Only copying is offered and the result is not used, so the entry stays on the shelf
        // after its file is dragged out.
        drag->exec(Qt::CopyAction);
    }
    void mouseDoubleClickEvent(QMouseEvent *e) override
    {
        if (e->button() == Qt::LeftButton)
            openFile(m_item.url);
    }
    void contextMenuEvent(QContextMenuEvent *event) override
    {
        QMenu menu(this);
        QAction *open = menu.addAction(QStringLiteral("Abrir"));
        QAction *reveal = menu.addAction(QStringLiteral("Mostrar en la carpeta"));
        menu.addSeparator();
        QAction *remove = menu.addAction(QStringLiteral("Quitar del tablero"));
        QAction *chosen = menu.exec(event->globalPos());
        // The store may rebuild the page (and this tile) in response: copy what is needed.
        ShelfStore &shelf = m_shelf;
        const ShelfStore::Item item = m_item;
        // chosen is null when the menu is dismissed, which matches none of the branches.
        if (chosen == open)
            openFile(item.url);
        else if (chosen == reveal)
            shelf.revealInFinder(item);
        else if (chosen == remove)
            shelf.remove(item);
    }

private:
    // Looked up once per kind of file, on a worker: a new kind shows a generic icon
    // until the theme's comes.
    void fetchIcon(qreal ratio)
    {
        // The returned image is used at once, and the callback may replace it later. Its update
        // leads back to paintEvent, which checks the new icon's ratio again.
        m_icon = QPixmap::fromImage(FileIcons::shared().forFile(
            m_item.url.toLocalFile(), shelfIconSize, ratio, this, [this](const QImage &icon) {
                m_icon = QPixmap::fromImage(icon);
                update();
            }));
    }

    ShelfStore &m_shelf;
    ShelfStore::Item m_item;
    QString m_name;
    QPixmap m_icon;
    QPoint m_pressAt;
};

// The paint function captures enabled by value, so the dimming is fixed at creation; a later
// setEnabled would not change it. The 0.4 multiplies the painter's current opacity, so a button
// already at 0.5 is drawn at 0.2.
PressableButton *actionButton(const QString &symbol, const QString &label, bool enabled, QWidget *parent)
{
    auto *b = new PressableButton(
        [symbol, enabled](QPainter &p, const QRectF &r) {
            QPainterPath bg;
            bg.addRoundedRect(r, 7, 7);
            p.setOpacity(p.opacity() * (enabled ? 1.0 : 0.4));
            p.fillPath(bg, SystemColor::white(0.12));
            Symbol::draw(p, symbol, r, 12, SystemColor::white(0.85));
        },
        parent);
    b->setFixedSize(28, 26);
    b->setToolTip(label);
    b->setAccessibleName(label);
    b->setEnabled(enabled);
    return b;
}

} // namespace

// The store and preferences are kept by reference and must outlive the view.
ShelfView::ShelfView(ShelfStore &shelf, const Preferences &prefs, QWidget *parent)
    : QWidget(parent)
    , m_shelf(shelf)
    , m_prefs(prefs)
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);

    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setWidgetResizable(true);
    // Tiles fade and grow from 0.6 as they come and shrink away as they go.
    m_strip = new TransitionList(Qt::Horizontal, 62, 6, true, 0.6);
    // The index refers to the store's list at the moment the tile is made, so the strip's ids must
    // match that list in order and length. The tile then keeps its own copy of the item.
    m_strip->setMake([this](int index, QWidget *strip) { return new ShelfItemView(m_shelf, m_shelf.items().at(index), strip); });
    for (QWidget *w : {static_cast<QWidget *>(m_scroll), m_scroll->viewport(), static_cast<QWidget *>(m_strip)})
        makeSeeThrough(w);
    // The strip was created without a parent; this call makes the scroll area its owner.
    m_scroll->setWidget(m_strip);
    row->addWidget(m_scroll, 1);

    m_actionColumn = new QWidget(this);
    auto *column = new QVBoxLayout(m_actionColumn);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    column->addStretch(1);
    // Nothing sends to nearby devices here: the action is shown, disabled.
    m_actions = {actionButton(QStringLiteral("dot.radiowaves.up.forward"), QStringLiteral("AirDrop"), false, m_actionColumn),
                 actionButton(QStringLiteral("folder"), QStringLiteral("Mostrar en la carpeta"), true, m_actionColumn),
                 actionButton(QStringLiteral("trash"), QStringLiteral("Vaciar el tablero"), true, m_actionColumn)};
    for (PressableButton *b : m_actions)
        column->addWidget(b);
    column->addStretch(1);
    row->addWidget(m_actionColumn);

    // Buttons are picked by their position in m_actions, so reordering that list means changing
    // these indexes too.
    connect(m_actions[1], &QAbstractButton::clicked, this, [this] { m_shelf.revealInFinder(); });
    connect(m_actions[2], &QAbstractButton::clicked, this, [this] { m_shelf.clear(); });
    connect(&m_shelf, &ShelfStore::itemsChanged, this, &ShelfView::rebuild);
    m_bounceFrames.setInterval(16);
    connect(&m_bounceFrames, &QTimer::timeout, this, [this] {
        // The tick past bounceDuration stops the timer and still repaints, so paintEvent finds it
        // inactive and draws the symbol at scale 1.0 instead of leaving it at the last bounced
        // size.
        if (m_bounce.elapsed() / 1000.0 > LiveActivityView::bounceDuration)
            m_bounceFrames.stop();
        update();
    });
    // The signal reports only later changes, so items already in the store need this first call.
    rebuild();
}

void ShelfView::setDropTargeted(bool targeted)
{
    // Repeated reports of the same state must not restart the bounce.
    if (targeted == m_dropTargeted)
        return;
    m_dropTargeted = targeted;
    if (m_prefs.spring(true)) { // none under reduced motion
        m_bounce.start();
        m_bounceFrames.start();
    }
    update();
}

QString ShelfView::emptySymbol() const
{
    if (!m_shelf.items().isEmpty())
        return {};
    return dropTargeted() ? QStringLiteral("tray.and.arrow.down.fill") : QStringLiteral("tray");
}

QString ShelfView::emptyText() const
{
    if (!m_shelf.items().isEmpty())
        return {};
    return dropTargeted() ? QStringLiteral("Suelta para guardar aquí") : QStringLiteral("Arrastra archivos a la isla");
}

QList<QWidget *> ShelfView::tiles() const
{
    return m_strip->items();
}

QStringList ShelfView::tileLines(const QString &fullName, const QFont &font, double width)
{
    // Two short lines show at most: the middle of a long name never reaches the layout.
    const QString name = OutsideText::cut(fullName, Qt::ElideMiddle);
    const QFontMetricsF metrics(font);
    auto wrap = [&](const QString &text) {
        QStringList lines;
        QTextLayout layout(text, font);
        QTextOption option(Qt::AlignHCenter);
        // File names often have no spaces, so a word wider than the line may be broken anywhere.
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width);
            // The space left at a wrap point is removed so that it does not shift the centred
            // line.
            lines.append(text.mid(line.textStart(), line.textLength()).trimmed());
        }
        layout.endLayout();
        return lines;
    };
    QStringList lines = wrap(name);
    if (lines.size() <= 2)
        return lines;
    // Too long: take out the middle until two lines hold it.
    for (double room = 2 * width; room > 0; room -= 2) {
        // With width 62 the tries start at 124 and go down by 2, so the first fit is the longest
        // one tried. Twice the width may still need three lines, because wrapping at words leaves
        // unused space at line ends.
        lines = wrap(metrics.elidedText(name, Qt::ElideMiddle, room));
        if (lines.size() <= 2)
            return lines;
    }
    // Reached when no elision fits, or when width is zero or less and the loop never runs; the
    // extra lines are dropped.
    return lines.mid(0, 2);
}

void ShelfView::rebuild()
{
    // Only the tiles in view exist, and tiles already there stay as they are, so a drop of
    // thousands of files costs what a dozen tiles do. Files come on the store's adding
    // spring and go on its removing one.
    const QList<ShelfStore::Item> &items = m_shelf.items();
    QList<QUuid> ids;
    ids.reserve(items.size());
    for (const ShelfStore::Item &item : items)
        ids.append(item.id);
    const QSet<QUuid> before(m_strip->ids().cbegin(), m_strip->ids().cend());
    // The strip still holds the previous ids here, so this must run before setIds. One new id is
    // enough, so a change that both adds and removes uses the adding spring.
    const bool adds = std::any_of(ids.cbegin(), ids.cend(), [&](const QUuid &id) { return !before.contains(id); });
    std::optional<Spring> spring;
    if (m_prefs.spring(true)) // none under reduced motion
        spring = adds ? Spring{0.4, 0.8} : Spring{0.5, 1.0};
    const bool empty = items.isEmpty();
    // When the last item goes, the strip is hidden at once and the painted invitation takes its
    // place.
    m_scroll->setVisible(!empty);
    m_actionColumn->setVisible(!empty);
    m_strip->setIds(ids, spring);
    update();
}

void ShelfView::paintEvent(QPaintEvent *)
{
    if (!m_shelf.items().isEmpty())
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool targeted = dropTargeted();
    QPen pen(SystemColor::white(targeted ? 0.7 : 0.25), 1.5);
    // Dash lengths are in units of the pen width, so dividing by 1.5 gives dashes of 5 and gaps of
    // 4.
    pen.setDashPattern({5 / 1.5, 4 / 1.5});
    p.setPen(pen);
    // The inset is half the pen width, which keeps the whole stroke inside the widget.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 14, 14);

    const QColor foreground = SystemColor::white(targeted ? 1.0 : 0.6);
    const QFont font = islandFont(this->font(), 12, QFont::Medium);
    const double textHeight = QFontMetricsF(font).height();
    const double total = 24 + 6 + textHeight;
    // Symbol, gap and text are centred together: with a text height of 15 the total is 45, so a
    // page 105 high puts the symbol at 30 and the text at 60.
    const double top = (height() - total) / 2;
    const double scale = m_bounceFrames.isActive() ? LiveActivityView::bounceScale(m_bounce.elapsed() / 1000.0) : 1.0;
    Symbol::draw(p, emptySymbol(), QRectF(0, top, width(), 24), 24, foreground, scale);
    p.setFont(font);
    p.setPen(foreground);
    p.drawText(QRectF(0, top + 30, width(), textHeight), Qt::AlignHCenter | Qt::AlignTop, emptyText());
}

} // namespace velta
