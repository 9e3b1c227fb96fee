/*
 * Records a shortcut, using the keyboard focus itself as the recording state, so there is no
 * separate flag to keep in step. Gaining or losing the focus repaints the ring and reports through
 * onRecordingChange. A key press that forms a combination goes to onCapture, and the view then
 * gives up the focus.
 */
#include "settings/shortcut_recorder_view.h"

#include "shell/velta_style.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

namespace velta {

ShortcutRecorderView::ShortcutRecorderView(QWidget *parent)
    : QWidget(parent)
{
    setFocusPolicy(Qt::StrongFocus);
}

void ShortcutRecorderView::setRecording(bool recording)
{
    if (recording && !hasFocus())
        setFocus(Qt::OtherFocusReason);
}

void ShortcutRecorderView::focusInEvent(QFocusEvent *event)
{
    QWidget::focusInEvent(event);
    update();
    if (onRecordingChange)
        onRecordingChange(true);
}

void ShortcutRecorderView::focusOutEvent(QFocusEvent *event)
{
    QWidget::focusOutEvent(event);
    update();
    if (onRecordingChange)
        onRecordingChange(false);
}

void ShortcutRecorderView::keyPressEvent(QKeyEvent *event)
{
    // Only Escape without modifiers cancels; Ctrl+Escape, for example, goes on to fromKeyEvent()
    // like other keys.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        endRecording();
        return;
    }
    std::optional<ShortcutCombo> combo = ShortcutCombo::fromKeyEvent(*event);
    if (!combo) {
        event->accept(); // a bare key is not a shortcut: keep listening
        return;
    }
    if (onCapture)
        onCapture(*combo);
    // Comes after onCapture, so the owner receives the combination before
    // onRecordingChange(false). If the callback has already moved the focus, endRecording() does
    // nothing.
    endRecording();
}

void ShortcutRecorderView::mousePressEvent(QMouseEvent *event)
{
    // A click on the field starts recording (the press gives it the focus).
    event->accept();
    setRecording(true);
}

void ShortcutRecorderView::endRecording()
{
    if (hasFocus())
        clearFocus();
}

void ShortcutRecorderView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor ring = hasFocus() ? VeltaStyle::blue() : palette().color(QPalette::Mid);
    p.setPen(QPen(ring, hasFocus() ? 2 : 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 6, 6);
}

QSize ShortcutRecorderView::sizeHint() const
{
    return {120, 24};
}

} // namespace velta
