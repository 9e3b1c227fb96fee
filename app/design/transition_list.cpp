/*
 * Keeps a row or column of equal-sized widgets in step with a list of ids, building only those
 * near the visible part. setIds() sends off entries whose ids are gone, takes the new length, then
 * has layoutItems() build, move or drop the rest. Scrolling and resizing arrive as move and resize
 * events and lay out without a spring. Each entry has one spring for position and one for
 * presence; both report to place(), which sets the geometry and leaves the presence on the widget
 * as a property for paintPresence() to read.
 */
#include "design/transition_list.h"

#include "animation/spring_animator.h"

#include <QPainter>
#include <QSet>

#include <algorithm>
#include <cmath>

namespace velta {

namespace {

const char *const presenceProperty = "veltaPresence";
const char *const appearScaleProperty = "veltaAppearScale";
// Items built beyond each end of the view, so a short scroll shows no gap.
constexpr int builtBeyondView = 2;

} // namespace

TransitionList::TransitionList(Qt::Orientation orientation, int itemLength, int spacing, bool centred,
                               double appearScale, QWidget *parent)
    : QWidget(parent)
    , m_orientation(orientation)
    , m_itemLength(itemLength)
    , m_spacing(spacing)
    , m_centred(centred)
    , m_appearScale(appearScale)
{
}

TransitionList::~TransitionList() = default;

int TransitionList::contentLength(int count) const
{
    // Spacing goes only between items: 3 items of 40 with spacing 8 take 3 * 40 + 2 * 8 = 136.
    return count == 0 ? 0 : count * m_itemLength + (count - 1) * m_spacing;
}

QSize TransitionList::sizeHint() const
{
    const int length = contentLength(int(m_ids.size()));
    return m_orientation == Qt::Horizontal ? QSize(length, 0) : QSize(0, length);
}

int TransitionList::start() const
{
    const int length = m_orientation == Qt::Horizontal ? width() : height();
    // Content longer than the list starts at 0, since a negative start would put the first items
    // out of reach.
    return m_centred ? std::max(0, (length - contentLength(int(m_ids.size()))) / 2) : 0;
}

int TransitionList::slot(int index) const
{
    return start() + index * (m_itemLength + m_spacing);
}

std::pair<int, int> TransitionList::wanted() const
{
    const int count = int(m_ids.size());
    // An empty range: loops from first to last do not run, and the clamps below never see an upper
    // bound of -1.
    if (count == 0)
        return {0, -1};
    // In a scroll area the parent is its viewport: what of the list it shows.
    int from = 0;
    int length = m_orientation == Qt::Horizontal ? width() : height();
    if (const QWidget *view = parentWidget()) {
        from = m_orientation == Qt::Horizontal ? -x() : -y();
        length = m_orientation == Qt::Horizontal ? view->width() : view->height();
    }
    const int step = m_itemLength + m_spacing;
    // With items of 40, spacing 8 and start 0, a view 300 long scrolled by 500 gives 500 / 48 - 2
    // = 8 and 800 / 48 + 2 = 18. The clamps then keep both ends within the ids.
    const int first = (from - start()) / step - builtBeyondView;
    const int last = (from + length - start()) / step + builtBeyondView;
    return {std::clamp(first, 0, count - 1), std::clamp(last, 0, count - 1)};
}

void TransitionList::place(Entry &entry) const
{
    if (!entry.widget)
        return;
    const int at = int(std::lround(entry.at->value()));
    entry.widget->setGeometry(m_orientation == Qt::Horizontal ? QRect(at, 0, m_itemLength, height())
                                                              : QRect(0, at, width(), m_itemLength));
    entry.widget->setProperty(presenceProperty, entry.presence->value());
    entry.widget->update();
}

void TransitionList::setIds(const QList<QUuid> &ids, std::optional<Spring> spring)
{
    if (!isVisible())
        spring.reset(); // nobody would see it: what a page shows as it opens is simply there
    const QSet<QUuid> before(m_ids.cbegin(), m_ids.cend());
    const QSet<QUuid> after(ids.cbegin(), ids.cend());
    m_ids = ids;
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (after.contains((*it)->id)) {
            ++it;
            continue;
        }
        // Has to come before layoutItems(), which would drop an entry with no wanted index at once
        // instead of letting it fade.
        leave(std::move(*it), spring);
        it = m_entries.erase(it);
    }
    // Take the new length now rather than when the scroll area next lays out, so the
    // items in view are known at once.
    updateGeometry();
    if (const QWidget *view = parentWidget())
        resize(view->size().expandedTo(sizeHint()));
    QSet<QUuid> fresh = after;
    fresh.subtract(before);
    m_fresh = spring ? fresh : QSet<QUuid>();
    layoutItems(spring);
    m_fresh.clear();
}

void TransitionList::layoutItems(std::optional<Spring> spring)
{
    // Building or showing an item could resize the list and lead back here, changing m_entries
    // while the loops below still hold iterators and pointers into it.
    if (m_laying)
        return;
    m_laying = true;
    const auto [first, last] = wanted();
    QHash<QUuid, int> index;
    for (int i = first; i <= last; ++i)
        index.insert(m_ids[i], i);

    // Items that scrolled far out of view go; their widgets are made again if they return.
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        // An item whose presence is still animating stays, even out of view; a later layout drops
        // it once that has ended.
        if (index.contains((*it)->id) || (*it)->presence->isAnimating()) {
            ++it;
            continue;
        }
        if ((*it)->widget) {
            (*it)->widget->hide();
            (*it)->widget->deleteLater();
        }
        it = m_entries.erase(it);
    }
    QHash<QUuid, Entry *> existing;
    // The raw pointers hold while m_entries grows below, because the vector moves the owning
    // pointers and not the entries.
    for (const auto &entry : m_entries)
        existing.insert(entry->id, entry.get());

    for (int i = first; i <= last && m_make; ++i) {
        const int target = slot(i);
        if (Entry *entry = existing.value(m_ids[i])) {
            // Slots do not depend on the scroll position, so a layout caused by scrolling finds
            // the same target and lets a running glide go on.
            if (entry->at->target() != target) {
                if (spring)
                    entry->at->animateTo(target, spring);
                else
                    entry->at->jumpTo(target);
            }
            // Placed even when the target is unchanged, since the list's size across the axis may
            // have changed.
            place(*entry);
            continue;
        }
        auto entry = std::make_unique<Entry>();
        entry->id = m_ids[i];
        entry->widget = m_make(i, this);
        // No entry is kept for an item that could not be built, so the next layout that wants it
        // asks again.
        if (!entry->widget)
            continue;
        entry->widget->setProperty(appearScaleProperty, m_appearScale);
        // Starts at its slot, so a newly built item does not glide in from elsewhere.
        entry->at = std::make_unique<SpringAnimator>(target);
        // An item built only because it scrolled into view is not in m_fresh and starts fully
        // present.
        const bool comes = m_fresh.contains(entry->id);
        entry->presence = std::make_unique<SpringAnimator>(comes ? 0.0 : 1.0);
        Entry *raw = entry.get();
        // Holds the entry itself rather than an index, so it still finds its entry after a move to
        // m_leaving. The connections end with the entry's animators.
        auto replace = [this, raw] { place(*raw); };
        connect(raw->at.get(), &SpringAnimator::valueChanged, this, replace);
        connect(raw->presence.get(), &SpringAnimator::valueChanged, this, replace);
        if (comes)
            raw->presence->animateTo(1.0, spring);
        place(*raw);
        // Shown only after place(), so it does not appear first with a default geometry.
        raw->widget->show();
        m_entries.push_back(std::move(entry));
    }
    m_laying = false;
}

void TransitionList::leave(std::unique_ptr<Entry> entry, std::optional<Spring> spring)
{
    if (!entry->widget)
        return;
    if (!spring || !entry->widget->isVisibleTo(this)) {
        // Later, not now: the click that removed it may still be running in it.
        entry->widget->hide();
        entry->widget->deleteLater();
        return;
    }
    // The others may glide over the spot it leaves: clicks pass through it, and it lies under
    // them.
    entry->widget->setAttribute(Qt::WA_TransparentForMouseEvents);
    entry->widget->lower();
    entry->at->jumpTo(entry->at->value()); // it stays where it stood
    Entry *raw = entry.get();
    connect(raw->presence.get(), &SpringAnimator::finished, this, [this, raw] {
        auto it = std::find_if(m_leaving.begin(), m_leaving.end(), [raw](const auto &e) { return e.get() == raw; });
        if (it == m_leaving.end())
            return;
        if ((*it)->widget) {
            (*it)->widget->hide();
            (*it)->widget->deleteLater();
        }
        m_leaving.erase(it);
    });
    raw->presence->animateTo(0.0, spring);
    m_leaving.push_back(std::move(entry));
}

QList<QWidget *> TransitionList::items() const
{
    // Entries stand in the order they were built, which scrolling back makes differ from the ids'
    // order, so each gets its index first and is sorted by it.
    QHash<QUuid, int> index;
    for (const auto &entry : m_entries)
        index.insert(entry->id, -1);
    for (int i = 0; i < m_ids.size() && !index.isEmpty(); ++i)
        if (auto it = index.find(m_ids[i]); it != index.end())
            *it = i;
    std::vector<std::pair<int, QWidget *>> found;
    for (const auto &entry : m_entries)
        if (entry->widget)
            found.emplace_back(index.value(entry->id), entry->widget.data());
    std::sort(found.begin(), found.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    QList<QWidget *> out;
    for (const auto &[i, w] : found)
        out.append(w);
    return out;
}

QList<QWidget *> TransitionList::leaving() const
{
    QList<QWidget *> out;
    for (const auto &entry : m_leaving)
        if (entry->widget)
            out.append(entry->widget);
    return out;
}

double TransitionList::presence(const QWidget *item)
{
    const QVariant value = item->property(presenceProperty);
    // A widget without the property counts as fully there; the clamp keeps a spring that
    // overshoots from giving an opacity outside 0 to 1.
    return value.isValid() ? std::clamp(value.toDouble(), 0.0, 1.0) : 1.0;
}

void TransitionList::paintPresence(QPainter &p, const QWidget *item)
{
    const double shown = presence(item);
    if (shown >= 1.0)
        return;
    p.setOpacity(p.opacity() * shown);
    const QVariant from = item->property(appearScaleProperty);
    // Runs from the appear scale to 1 with the presence: from 0.8 at presence 0.5 it is 0.8 + 0.2
    // * 0.5 = 0.9.
    const double scale = from.isValid() ? from.toDouble() + (1 - from.toDouble()) * shown : 1.0;
    if (scale != 1.0) {
        const QPointF centre = QRectF(item->rect()).center();
        // Scaling works about the origin, so the centre is moved there and back; otherwise the
        // item would shrink towards its top left corner.
        p.translate(centre);
        p.scale(scale, scale);
        p.translate(-centre);
    }
}

void TransitionList::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    layoutItems(std::nullopt);
}

// A scroll area scrolls by moving the list inside its viewport, so a move changes which items are
// wanted.
void TransitionList::moveEvent(QMoveEvent *event)
{
    QWidget::moveEvent(event);
    layoutItems(std::nullopt);
}

} // namespace velta
