/*
 * Draws the locked page and turns its two buttons into unlock attempts. The face button runs the
 * supplied verification and, on success, unlocks the lock from here; the other hands the whole
 * attempt to the lock. Changes in the lock come back as signals, which update the buttons or
 * bounce the symbol. Text is painted and chips are placed by hand, so layOut and paintEvent must
 * compute the same column from the same constants.
 */
#include "lock/locked_view.h"

#include "design/chip.h"
#include "design/island_font.h"
#include "design/symbol.h"
#include "design/system_colors.h"
#include "lock/face_window.h"
#include "lock/velta_lock.h"
#include "animation/spring.h"
#include "animation/spring_animator.h"

#include <QPainter>
#include <QPointer>

namespace velta {

namespace {
constexpr double kSymbolPx = 26;
constexpr double kSymbolGap = 14;
constexpr double kColumnSpacing = 6;
constexpr double kTitlePx = 13;
constexpr double kErrorPx = 10.5;
constexpr double kLeftInset = 0;
// Room kept free at the right: the island's rounded edge covers the page's last pixels.
constexpr double kRightMargin = 10;
const Spring bounceSpring{0.35, 0.45};
} // namespace

LockedView::LockedView(VeltaLock &lock, FaceUnlock faceUnlock, QWidget *parent)
    : QWidget(parent)
    , m_lock(lock)
    , m_faceUnlock(std::move(faceUnlock))
    , m_face(new Chip(QStringLiteral("Con mi cara"), true, this))
    , m_system(new Chip(QStringLiteral("Huella o contraseña"), false, this))
    , m_bounce(new SpringAnimator(1, this))
{
    setAttribute(Qt::WA_TranslucentBackground);

    // The verification can answer long after the click, when the lock may be gone, so the callback
    // holds a guarded pointer and not the reference.
    QPointer<VeltaLock> guarded(&lock);
    connect(m_face, &Chip::clicked, this, [this, guarded] {
        if (!m_faceUnlock)
            return;
        m_faceUnlock([guarded](bool ok) {
            // A false answer leaves both the locked state and the last error as they were. On
            // success the old error goes first, so it is not still set when the lock opens.
            if (ok && guarded) {
                guarded->setLastError({});
                guarded->setIsLocked(false);
            }
        });
    });
    connect(m_system, &Chip::clicked, &lock, &VeltaLock::unlockWithSystem);
    connect(&lock, &VeltaLock::hasFaceChanged, this, &LockedView::update_);
    connect(&lock, &VeltaLock::lastErrorChanged, this, &LockedView::update_);
    connect(&lock, &VeltaLock::isLockedChanged, this, [this] {
        if (m_reduceMotion)
            return;
        // Runs on locking and unlocking alike: the symbol jumps to 1.25 times its size and springs
        // back to 1. Under reduced motion the value is left untouched.
        m_bounce->jumpTo(1.25);
        m_bounce->animateTo(1, bounceSpring);
    });
    connect(m_bounce, &SpringAnimator::valueChanged, this, qOverload<>(&QWidget::update));
    update_();
}

LockedView::FaceUnlock LockedView::faceVerification()
{
    return [](std::function<void(bool ok)> done) { FaceWindow::shared().present(FaceSession::Mode::verify, std::move(done)); };
}

void LockedView::update_()
{
    const bool face = m_lock.hasFace();
    // Visibility has to be settled before layOut, which measures and places just the visible
    // chips. Without a face the system button becomes the prominent one.
    m_face->setVisible(face);
    m_system->setProminent(!face);
    layOut();
    update();
}

double LockedView::columnHeight() const
{
    // Title line, gap and chip row; an error adds 6 + 10.5 + 3 = 19.5. As the column is centred,
    // an error moves the title and chips up by half of that, 9.75.
    double height = kTitlePx + 3 + kColumnSpacing + Chip::chipHeight;
    if (!m_lock.lastError().isEmpty())
        height += kColumnSpacing + kErrorPx + 3;
    return height;
}

void LockedView::layOut()
{
    const double top = (height() - columnHeight()) / 2;
    const double left = kLeftInset + kSymbolPx + kSymbolGap;
    const int chipsY = int(top + kTitlePx + 3 + kColumnSpacing);
    // In a narrow island the chips give up their symbols before their words.
    for (bool symbols : {true, false}) {
        // Symbols are set before measuring because they change a chip's size hint. The second pass
        // has no further fallback: chips still too wide stay without symbols and run past the
        // margin.
        m_face->setSymbol(symbols ? QStringLiteral("faceid") : QString());
        m_system->setSymbol(symbols ? QStringLiteral("touchid") : QString());
        double width = 0;
        for (Chip *chip : {m_face, m_system})
            if (chip->isVisibleTo(this))
                width += chip->sizeHint().width() + (width > 0 ? kColumnSpacing : 0);
        // The chips start at 26 + 14 = 40, so a view 300 wide leaves them 250 before the right
        // margin.
        if (left + width <= this->width() - kRightMargin)
            break;
    }
    double x = left;
    for (Chip *chip : {m_face, m_system}) {
        // isVisibleTo ignores whether this view itself is on screen, so the layout is right even
        // before the page is first shown.
        if (!chip->isVisibleTo(this))
            continue;
        chip->setGeometry(int(x), chipsY, chip->sizeHint().width(), chip->sizeHint().height());
        x += chip->width() + kColumnSpacing;
    }
}

void LockedView::resizeEvent(QResizeEvent *)
{
    layOut();
}

void LockedView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The same top as in layOut, so the painted title sits one gap above the chips.
    const double top = (height() - columnHeight()) / 2;
    Symbol::draw(p, QStringLiteral("lock.fill"), QRectF(kLeftInset, 0, kSymbolPx, height()), kSymbolPx,
                 whiteAt(0.85), m_bounce->value());

    const double left = kLeftInset + kSymbolPx + kSymbolGap;
    p.setFont(islandFont(font(), kTitlePx, QFont::DemiBold));
    p.setPen(Qt::white);
    p.drawText(QRectF(left, top, width() - left, kTitlePx + 3), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("Velta Lock"));

    const QString error = m_lock.lastError();
    if (!error.isEmpty()) {
        // Follows the chip row by one gap; this is the line that columnHeight counts when an error
        // is set.
        const double y = top + kTitlePx + 3 + kColumnSpacing + Chip::chipHeight + kColumnSpacing;
        p.setFont(islandFont(font(), kErrorPx, QFont::Normal));
        p.setPen(SystemColor::orange());
        p.drawText(QRectF(left, y, width() - left, kErrorPx + 3), Qt::AlignLeft | Qt::AlignVCenter, error);
    }
}

} // namespace velta
