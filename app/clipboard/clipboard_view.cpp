/*
 * Shows the clipboard history as a page: a header with a status text, a pause and a clear button,
 * and below it either the scrolling rows or a text for the empty history. Clicks and menu choices
 * go to the store, whose entriesChanged and pausedChanged signals lead back to rebuild, which
 * hands the entry ids to the list, and the list asks makeRow for row widgets. A timer renews the
 * relative dates while the page is visible. Image thumbnails are read and scaled on a worker
 * thread, and their pixmaps are made and kept on the main thread.
 */
#include "clipboard/clipboard_view.h"

#include "design/outside_text.h"
#include "clipboard/clipboard_store.h"
#include "design/island_font.h"
#include "design/see_through.h"
#include "design/symbol.h"
#include "design/system_colors.h"
#include "design/transition_list.h"
#include "design/pressable_button.h"

#include <QAbstractButton>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace velta {

namespace {

void setTextColour(QWidget *w, const QColor &colour)
{
    QPalette p = w->palette();
    p.setColor(QPalette::WindowText, colour);
    w->setPalette(p);
}

// One entry of the history: a button over its whole rectangle.
class ClipRow : public QAbstractButton {
public:
    ClipRow(QWidget *parent, QUuid id, QDateTime date, QString label, QPixmap thumbnail, bool image)
        : QAbstractButton(parent)
        , m_id(id)
        , m_date(std::move(date))
        , m_label(std::move(label))
        , m_thumbnail(std::move(thumbnail))
        , m_image(image)
    {
        setFixedHeight(22);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::NoFocus);
        setAccessibleName(m_label);
        setAccessibleDescription(QStringLiteral("Copiar de nuevo"));
    }
    std::function<void()> onCopy;
    std::function<void()> onRemove;
    QUuid id() const { return m_id; }
    QDateTime date() const { return m_date; }
    QString trailing() const { return m_trailing; }
    // Returns without a repaint when nothing differs, since refreshDates calls this at every tick
    // while a text such as "hace 3 horas" stays the same for an hour.
    void setTrailing(const QString &trailing, bool copied)
    {
        if (trailing == m_trailing && copied == m_copied)
            return;
        m_trailing = trailing;
        m_copied = copied;
        update();
    }
    void setThumbnail(const QPixmap &pm)
    {
        m_thumbnail = pm;
        update();
    }

protected:
    // Lays the row out from both ends: the icon takes the left, the trailing text is measured and
    // set at the right, and the label gets what is left between them.
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        TransitionList::paintPresence(p, this);
        QPainterPath bg;
        bg.addRoundedRect(QRectF(rect()), 6, 6);
        p.fillPath(bg, SystemColor::white(isDown() ? 0.14 : 0.08));

        double x = 8;
        const QRectF box(x, (height() - 16) / 2.0, 16, 16);
        // An image without its thumbnail yet draws no icon and leaves x at 8, so its label starts
        // at the edge; with an icon x becomes 8 + 16 + 8 = 32.
        if (m_image && !m_thumbnail.isNull()) {
            QPainterPath clip;
            clip.addRoundedRect(box, 3, 3);
            p.save();
            p.setClipPath(clip);
            // Covers the box and lets the clip cut the excess: a 128 by 64 thumbnail becomes 32 by
            // 16, centred, and loses 8 on each side.
            const QSizeF s = m_thumbnail.deviceIndependentSize().scaled(box.size(), Qt::KeepAspectRatioByExpanding);
            p.drawPixmap(QRectF(box.center() - QPointF(s.width() / 2, s.height() / 2), s), m_thumbnail,
                         QRectF(m_thumbnail.rect()));
            p.restore();
            x += 16 + 8;
        } else if (!m_image) {
            Symbol::draw(p, QStringLiteral("text.alignleft"), box, 11, SystemColor::white(0.9));
            x += 16 + 8;
        }

        const QFont trailingFont = islandFont(font(), 9.5, QFont::Medium);
        const double trailingWidth = QFontMetricsF(trailingFont).horizontalAdvance(m_trailing);
        const double right = width() - 8;
        p.setFont(trailingFont);
        p.setPen(m_copied ? SystemColor::green() : SystemColor::white(0.45));
        p.drawText(QRectF(right - trailingWidth, 0, trailingWidth + 1, height()), Qt::AlignVCenter | Qt::AlignRight,
                   m_trailing);

        const QFont labelFont = islandFont(font(), 11.5, QFont::Normal);
        p.setFont(labelFont);
        p.setPen(SystemColor::white(0.9));
        // In a row 300 wide with a trailing text 60 wide and an icon, this is 292 - 60 - 4 - 32 =
        // 196; a long trailing text in a narrow row gives 0, not a negative width.
        const double room = std::max(0.0, right - trailingWidth - 4 - x);
        // Elided once for each width, not at every paint.
        if (room != m_shownRoom || m_shownFont != labelFont) {
            m_shown = OutsideText::elided(QFontMetricsF(labelFont), m_label, Qt::ElideRight, room);
            m_shownRoom = room;
            m_shownFont = labelFont;
        }
        p.drawText(QRectF(x, 0, room, height()), Qt::AlignVCenter | Qt::AlignLeft, m_shown);
    }
    void contextMenuEvent(QContextMenuEvent *event) override
    {
        QMenu menu(this);
        QAction *copy = menu.addAction(QStringLiteral("Copiar"));
        QAction *remove = menu.addAction(QStringLiteral("Eliminar"));
        QAction *chosen = menu.exec(event->globalPos());
        if (chosen == copy && onCopy)
            onCopy();
        else if (chosen == remove && onRemove)
            onRemove();
    }

private:
    QUuid m_id;
    QDateTime m_date;
    QString m_label;
    QPixmap m_thumbnail;
    bool m_image;
    QString m_trailing;
    bool m_copied = false;
    QString m_shown;
    // No real room is negative, so -1 makes the first paint compute m_shown. The cache is keyed by
    // room and font alone, which is enough because m_label is not changed after construction.
    double m_shownRoom = -1;
    QFont m_shownFont;
};

PressableButton *headerButton(QWidget *parent)
{
    auto *b = new PressableButton({}, parent);
    b->setFixedSize(22, 18);
    return b;
}

} // namespace

ClipboardView::ClipboardView(ClipboardStore &clipboard, QWidget *parent)
    : QWidget(parent)
    , m_clipboard(clipboard)
{
    m_decoder.setMaxThreadCount(1);
    // The finest unit shown is the second.
    m_dateTick.setInterval(1000);
    connect(&m_dateTick, &QTimer::timeout, this, &ClipboardView::refreshDates);
    auto *page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(6);

    auto *header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    m_status = new QLabel(this);
    m_status->setTextFormat(Qt::PlainText);
    m_status->setFont(islandFont(font(), 11, QFont::DemiBold));
    setTextColour(m_status, SystemColor::white(0.6));
    m_pause = headerButton(this);
    m_clear = headerButton(this);
    m_clear->setToolTip(QStringLiteral("Borrar todo el historial"));
    m_clear->setAccessibleName(QStringLiteral("Borrar todo el historial"));
    m_clear->setDrawLabel([](QPainter &p, const QRectF &r) { Symbol::draw(p, QStringLiteral("trash"), r, 12, SystemColor::white(0.85)); });
    header->addWidget(m_status);
    header->addStretch(1);
    header->addWidget(m_pause);
    header->addWidget(m_clear);
    page->addLayout(header);

    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setWidgetResizable(true);
    // Rows fade in as they come and out as they go; the others glide to their places.
    m_rows = new TransitionList(Qt::Vertical, 22, 3, false, 1.0);
    m_rows->setMake([this](int index, QWidget *list) { return makeRow(m_clipboard.entries().at(index), list); });
    for (QWidget *w : {static_cast<QWidget *>(m_scroll), m_scroll->viewport(), static_cast<QWidget *>(m_rows)})
        makeSeeThrough(w);
    m_scroll->setWidget(m_rows);
    page->addWidget(m_scroll, 1);

    m_empty = new QLabel(this);
    m_empty->setTextFormat(Qt::PlainText);
    m_empty->setAlignment(Qt::AlignCenter);
    m_empty->setFont(islandFont(font(), 12, QFont::Medium));
    setTextColour(m_empty, SystemColor::white(0.55));
    page->addWidget(m_empty, 1);

    connect(m_pause, &QAbstractButton::clicked, this, [this] { m_clipboard.setPaused(!m_clipboard.paused()); });
    connect(m_clear, &QAbstractButton::clicked, this, [this] { m_clipboard.clear(); });
    connect(&m_clipboard, &ClipboardStore::entriesChanged, this, &ClipboardView::rebuild);
    connect(&m_clipboard, &ClipboardStore::pausedChanged, this, &ClipboardView::rebuild);
    rebuild();
}

ClipboardView::~ClipboardView()
{
    // A job posts its result to this object, so none may still run when the object goes; results
    // already queued are dropped by Qt with their receiver.
    m_decoder.waitForDone();
}

QString ClipboardView::statusText() const
{
    return m_status->text();
}

QString ClipboardView::emptyText() const
{
    return m_empty->isVisibleTo(this) ? m_empty->text() : QString();
}

QList<QWidget *> ClipboardView::rows() const
{
    return m_rows->items();
}

QStringList ClipboardView::trailingTexts() const
{
    QStringList out;
    // The cast holds because makeRow, the list's maker of rows, creates a ClipRow each time;
    // refreshDates and thumbnail rely on it too.
    for (QWidget *row : rows())
        out.append(static_cast<ClipRow *>(row)->trailing());
    return out;
}

void ClipboardView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    refreshDates();
    m_dateTick.start();
}

void ClipboardView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_dateTick.stop();
}

void ClipboardView::refreshDates()
{
    const QDateTime now = m_now();
    for (QWidget *w : rows()) {
        auto *row = static_cast<ClipRow *>(w);
        const bool copied = m_copiedID == row->id();
        row->setTrailing(copied ? QStringLiteral("Copiado") : relativeDate(row->date(), now), copied);
    }
}

QString ClipboardView::labelPrefix(const QString &text)
{
    if (text.size() <= labelLength)
        return text;
    qsizetype end = labelLength;
    // A character outside the basic plane takes two UTF-16 units; when the limit falls between
    // them, the first is dropped too, so the label ends one unit shorter instead of in half a
    // character.
    if (text.at(end - 1).isHighSurrogate())
        --end;
    return text.left(end);
}

QString ClipboardView::rowText(const QString &text)
{
    // Every character that starts a new line when drawn, not only the newline.
    QString out = text;
    for (QChar &c : out) {
        switch (c.unicode()) {
        case u'\n':
        case u'\r':
        case u'\v':
        case u'\f':
        case 0x0085: // next line
        case 0x2028: // line separator
        case 0x2029: // paragraph separator
            c = QLatin1Char(' ');
            break;
        default:
            break;
        }
    }
    return out;
}

// Takes the largest unit that fits and rounds down: 100 seconds give "hace 1 minuto", 13 days
// "hace 1 semana". A date later than now, as after the clock was set back, gives "dentro de".
QString ClipboardView::relativeDate(const QDateTime &date, const QDateTime &now)
{
    const qint64 seconds = date.secsTo(now);
    const qint64 magnitude = std::abs(seconds);
    struct Unit {
        qint64 seconds;
        const char *one;
        const char *many;
    };
    // Must run from the largest unit to the smallest, as the loop stops at the first that fits;
    // months count as 30 days and years as 365, so 364 days are "12 meses".
    static const Unit units[] = {
        {365 * 86400, "año", "años"}, {30 * 86400, "mes", "meses"}, {7 * 86400, "semana", "semanas"},
        {86400, "día", "días"},       {3600, "hora", "horas"},     {60, "minuto", "minutos"},
        {1, "segundo", "segundos"},
    };
    // For a difference of 0 no unit fits, and this start value gives "hace 0 segundos".
    const Unit *unit = &units[6];
    for (const Unit &u : units) {
        if (magnitude >= u.seconds) {
            unit = &u;
            break;
        }
    }
    const qint64 count = magnitude / unit->seconds;
    const QString amount = QString::number(count) + QLatin1Char(' ') + QString::fromUtf8(count == 1 ? unit->one : unit->many);
    return seconds >= 0 ? QStringLiteral("hace ") + amount : QStringLiteral("dentro de ") + amount;
}

// Answers at once from the cache, or with a null pixmap while the picture is fetched; makeRow can
// then show the row without waiting, and the pixmap reaches it later through setThumbnail.
QPixmap ClipboardView::thumbnail(const ClipEntry &entry)
{
    auto it = m_thumbnails.constFind(entry.id);
    if (it != m_thumbnails.constEnd())
        return it->value_or(QPixmap());
    // An empty value marks the id as asked for, so rows made again meanwhile start no second
    // decode; it stays when decoding fails, and the image is not tried again.
    m_thumbnails.insert(entry.id, std::nullopt);
    const QUuid id = entry.id;
    // Images at rest are read from their sealed file here, off the main thread.
    m_decoder.start([this, id, entry, read = m_clipboard.imageReader()] {
        QImage image = QImage::fromData(read(entry), "PNG");
        if (!image.isNull())
            image = image.scaled(64, 64, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
        // QPixmap and the widgets belong to the main thread, so the worker stops at a QImage and
        // queues the rest there. The rows are searched by id because the row that asked may be
        // gone by then.
        QMetaObject::invokeMethod(
            this,
            [this, id, image] {
                if (image.isNull())
                    return;
                const QPixmap pm = QPixmap::fromImage(image);
                m_thumbnails.insert(id, pm);
                for (QWidget *row : rows())
                    if (static_cast<ClipRow *>(row)->id() == id)
                        static_cast<ClipRow *>(row)->setThumbnail(pm);
            },
            Qt::QueuedConnection);
    });
    return {};
}

void ClipboardView::rebuild()
{
    const bool paused = m_clipboard.paused();
    const QList<ClipEntry> &entries = m_clipboard.entries();
    m_status->setText(paused                  ? QStringLiteral("En pausa")
                      : entries.size() == 1 ? QStringLiteral("1 elemento")
                                            : QString::number(entries.size()) + QStringLiteral(" elementos"));
    const QString pauseLabel = paused ? QStringLiteral("Reanudar") : QStringLiteral("Pausar el historial");
    m_pause->setToolTip(pauseLabel);
    m_pause->setAccessibleName(paused ? QStringLiteral("Reanudar el historial") : QStringLiteral("Pausar el historial"));
    // The lambda holds this value of paused, so it is set again at each rebuild to swap the
    // symbol.
    m_pause->setDrawLabel([paused](QPainter &p, const QRectF &r) {
        Symbol::draw(p, paused ? QStringLiteral("play.fill") : QStringLiteral("pause.fill"), r, 11, SystemColor::white(0.85));
    });

    QList<QUuid> ids;
    ids.reserve(entries.size());
    for (const ClipEntry &entry : entries)
        ids.append(entry.id);
    m_rows->setIds(ids, m_reduceMotion ? std::nullopt : std::optional<Spring>(Spring{0.5, 1.0}));
    refreshDates();

    m_empty->setText(paused ? QStringLiteral("El historial está en pausa") : QStringLiteral("Lo que copies aparecerá aquí"));
    // Label and scroll area have the same stretch, and exactly one is shown, so it fills the space
    // under the header.
    m_empty->setVisible(entries.isEmpty());
    m_scroll->setVisible(!entries.isEmpty());
    update();
}

QWidget *ClipboardView::makeRow(const ClipEntry &entry, QWidget *parent)
{
    const bool image = !entry.content.isText();
    // Cutting comes first, so rowText scans at most labelLength units of a text that may be very
    // long.
    const QString label = image ? QStringLiteral("Imagen") : rowText(labelPrefix(entry.content.text));
    auto *row = new ClipRow(parent, entry.id, entry.date, label, image ? thumbnail(entry) : QPixmap(), image);
    const bool copied = m_copiedID == entry.id;
    row->setTrailing(copied ? QStringLiteral("Copiado") : relativeDate(entry.date, m_now()), copied);
    // The lambdas hold their own copy of the entry, so they stay valid when the store's list
    // changes. A click goes through tapped and gets the "Copiado" mark; the menu's copy calls the
    // store directly and does not set it.
    connect(row, &QAbstractButton::clicked, this, [this, entry] { tapped(entry); });
    row->onCopy = [this, entry] { m_clipboard.copy(entry); };
    row->onRemove = [this, entry] { m_clipboard.remove(entry); };
    return row;
}

void ClipboardView::tapped(const ClipEntry &entry)
{
    m_clipboard.copy(entry);
    if (!m_clipboard.entries().isEmpty())
        m_copiedID = m_clipboard.entries().first().id;
    refreshDates();
}

} // namespace velta
