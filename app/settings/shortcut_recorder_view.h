#pragma once

#include "platform/shortcut_combo.h"

#include <QMouseEvent>
#include <QWidget>

#include <functional>

namespace velta {

// Captures one key press with a modifier while it has the keyboard focus. Taking the
// focus starts recording, losing it ends it; plain Escape ends it without a capture.
class ShortcutRecorderView : public QWidget {
    Q_OBJECT
public:
    explicit ShortcutRecorderView(QWidget *parent = nullptr);

    bool recording() const { return hasFocus(); }
    // Starting takes the focus; stopping is done by the view itself after a capture.
    void setRecording(bool recording);

    std::function<void(const ShortcutCombo &)> onCapture;
    std::function<void(bool)> onRecordingChange;

protected:
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override { event->accept(); }
    void paintEvent(QPaintEvent *event) override;
    QSize sizeHint() const override;

private:
    void endRecording();
};

} // namespace velta
