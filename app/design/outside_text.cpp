/*
 * Bounds a text before it is measured or painted. drawLine() goes through elided(), which goes
 * through cut(), so the font metrics and the painter get at most the bounded text and one
 * ellipsis. cut() hands back a text within bounds untouched; otherwise headEnd() and tailStart()
 * say which code units stay. Both search a window one unit wider than their limit, so their cost
 * does not grow with the text.
 */
#include "design/outside_text.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QRectF>
#include <QTextBoundaryFinder>

#include <atomic>

namespace velta {

namespace {

std::atomic<int> outsideCuts{0};

const QChar ellipsisChar(0x2026);

// The first graphemes of `text`, at most `graphemes` of them and `units` code units; a
// first grapheme longer than `units` is cut inside, at a code point.
qsizetype headEnd(QStringView text, int graphemes, qsizetype units)
{
    // The extra unit shows whether a grapheme ends exactly at `units` or runs on past it.
    const QStringView window = text.left(units + 1);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, window.data(), int(window.size()));
    qsizetype end = 0;
    int count = 0;
    while (count < graphemes) {
        const qsizetype next = finder.toNextBoundary();
        // The window's own end is no boundary unless the text ends there.
        if (next < 0 || next > units || (next == window.size() && window.size() < text.size()))
            break;
        end = next;
        ++count;
    }
    // Not one grapheme fitted: a letter under 600 combining marks is cut at 512 units, or one
    // earlier where that would split a surrogate pair.
    if (end == 0) {
        end = std::min(units, text.size());
        if (end > 0 && end < text.size() && text.at(end).isLowSurrogate())
            --end;
    }
    return end;
}

// Where the last graphemes of `text` start, the same bounds counted from the end.
qsizetype tailStart(QStringView text, int graphemes, qsizetype units)
{
    // For 1000 units and a limit of 512 the window starts at 487 and holds 513. Its start is then
    // no real boundary, so the loop does not accept position 0.
    const qsizetype offset = std::max<qsizetype>(0, text.size() - units - 1);
    const QStringView window = text.mid(offset);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, window.data(), int(window.size()));
    finder.toEnd();
    qsizetype start = window.size();
    int count = 0;
    while (count < graphemes) {
        const qsizetype previous = finder.toPreviousBoundary();
        if (previous < 0 || window.size() - previous > units || (previous == 0 && offset > 0))
            break;
        start = previous;
        ++count;
    }
    // The counterpart of headEnd()'s cut, but it steps forward off a low surrogate, since stepping
    // back would exceed `units`.
    if (start == window.size()) {
        start = std::max<qsizetype>(0, window.size() - units);
        if (start > 0 && window.at(start).isLowSurrogate())
            ++start;
    }
    return offset + start;
}

bool withinBounds(const QString &text)
{
    // Each grapheme is at least one code unit.
    if (text.size() <= OutsideText::maxGraphemes)
        return true;
    // Tested before the finder runs, so graphemes are counted only in texts of 201 to 512 units.
    if (text.size() > OutsideText::maxUnits)
        return false;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() >= 0) {
        if (++count > OutsideText::maxGraphemes)
            return false;
    }
    return true;
}

} // namespace

QString OutsideText::cut(const QString &text, Qt::TextElideMode where)
{
    if (withinBounds(text))
        return text;
    outsideCuts.fetch_add(1, std::memory_order_relaxed);
    if (where == Qt::ElideMiddle) {
        const qsizetype head = headEnd(text, maxGraphemes / 2, maxUnits / 2);
        // The tail never starts before the head ends, so no part of the text can appear twice.
        const qsizetype tail = std::max(head, tailStart(text, maxGraphemes / 2, maxUnits / 2));
        return text.left(head) + ellipsisChar + text.mid(tail);
    }
    if (where == Qt::ElideLeft)
        return ellipsisChar + text.mid(tailStart(text, maxGraphemes, maxUnits));
    return text.left(headEnd(text, maxGraphemes, maxUnits)) + ellipsisChar;
}

QString OutsideText::elided(const QFontMetricsF &metrics, const QString &text, Qt::TextElideMode mode, double width)
{
    // With ElideNone the text is still bounded, losing its end, though elidedText() then leaves
    // the width out of account.
    return metrics.elidedText(cut(text, mode == Qt::ElideNone ? Qt::ElideRight : mode), mode, width);
}

void OutsideText::drawLine(QPainter &p, const QRectF &box, int flags, const QString &text, Qt::TextElideMode mode)
{
    p.drawText(box, flags, elided(QFontMetricsF(p.font()), text, mode, box.width()));
}

int OutsideText::cutCount()
{
    return outsideCuts.load(std::memory_order_relaxed);
}

} // namespace velta
