#pragma once

#include <QString>
#include <Qt>

class QFontMetricsF;
class QPainter;
class QRectF;

namespace velta {

// Text from outside Velta drawn on screen (titles, artists, file, device and place names,
// event titles, lyrics, copies): every view hands it through here before any shaping, so
// the text that reaches the font engine is bounded in graphemes and in length whatever
// came in. One letter under half a million combining marks would otherwise be shaped
// whole, for seconds, on every frame.
struct OutsideText {
    // More than any line or two of the island shows.
    static constexpr int maxGraphemes = 200;
    static constexpr qsizetype maxUnits = 512; // UTF-16 code units, 1 KB

    // The text cut to the bounds at a grapheme boundary, with "…" where it was cut; the
    // middle cut keeps both ends (a file's extension). A text within bounds is returned
    // as it is.
    static QString cut(const QString &text, Qt::TextElideMode where = Qt::ElideRight);
    // The cut text elided to `width` with `metrics`.
    static QString elided(const QFontMetricsF &metrics, const QString &text, Qt::TextElideMode mode, double width);
    // One line of outside text elided into `box` and drawn with the painter's font.
    static void drawLine(QPainter &p, const QRectF &box, int flags, const QString &text,
                         Qt::TextElideMode mode = Qt::ElideRight);

    // How many texts were cut so far: lets a test see that a view's text went through here.
    static int cutCount();
};

} // namespace velta
