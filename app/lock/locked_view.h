#pragma once

#include <QWidget>

#include <functional>

namespace velta {

class Chip;
class SpringAnimator;
class VeltaLock;

// Stands in for the shelf, clipboard and notes pages while the lock is on and locked:
// the lock symbol, "Velta Lock", the unlock buttons (the face only when one is enrolled)
// and the last unlock failure in orange.
class LockedView : public QWidget {
    Q_OBJECT
public:
    // `faceUnlock` runs the face verification and calls back with its result.
    using FaceUnlock = std::function<void(std::function<void(bool ok)> done)>;

    LockedView(VeltaLock &lock, FaceUnlock faceUnlock, QWidget *parent = nullptr);
    // The face window's verification.
    static FaceUnlock faceVerification();

    Chip *faceButton() const { return m_face; }
    Chip *systemButton() const { return m_system; }
    void setReduceMotion(bool reduce) { m_reduceMotion = reduce; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void update_();
    void layOut();
    double columnHeight() const;

    VeltaLock &m_lock;
    FaceUnlock m_faceUnlock;
    Chip *m_face;
    Chip *m_system;
    SpringAnimator *m_bounce;
    bool m_reduceMotion = false;
};

} // namespace velta
