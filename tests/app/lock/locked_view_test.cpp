/*
 * Checks the locked view against a real lock whose system authentication is replaced by one with a
 * fixed answer. Clicking a button leads through the lock to that answer or to a captured face
 * callback, and the test then reads the lock's state and counts orange pixels in the rendered view
 * to see whether an error is drawn.
 */
#include "lock/locked_view.h"

#include "design/chip.h"
#include "design/system_colors.h"
#include "lock/velta_lock.h"
#include "support/memory_secret_store.h"
#include "support/render.h"
#include "support/settings_fixture.h"
#include "platform/session_events.h"

#include <gtest/gtest.h>

using namespace velta;

namespace {

// Answers before authenticate() returns, so the lock has its result as soon as click() comes back.
class Answer final : public OwnerAuthenticator {
public:
    explicit Answer(OwnerAuthResult result)
        : m_result(result)
    {
    }
    void authenticate(const QString &, std::function<void(OwnerAuthResult)> done) override { done(m_result); }

private:
    OwnerAuthResult m_result;
};

int orangePixels(const QImage &image)
{
    int count = 0;
    const QColor orange = SystemColor::orange();
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Allows 40 either way in red and green and asks for little blue, so slightly blended
            // text pixels still count. The comparison adds 0 or 1 per pixel.
            count += std::abs(c.red() - orange.red()) < 40 && std::abs(c.green() - orange.green()) < 40 && c.blue() < 60;
        }
    return count;
}

class LockedViewTest : public test::SettingsFixture {
protected:
    test::MemorySecretStore secrets;
    SessionEvents sessionEvents;
    // Takes the members above it, so it has to stay declared after them: they are built first and
    // destroyed last.
    VeltaLock lock{defaults, secrets, sessionEvents, {}};
};

} // namespace

TEST_F(LockedViewTest, ButtonsFollowTheEnrolledFaceAndTheFailureShowsInOrange)
{
    std::function<void(bool)> faceDone;
    // The view hands over its completion callback and the test keeps it, so it can decide when and
    // how the face run ends.
    LockedView view(lock, [&](std::function<void(bool)> done) { faceDone = std::move(done); });
    view.resize(560, 110);
    view.setReduceMotion(true);
    view.show();

    lock.setHasFace(false);
    EXPECT_FALSE(view.faceButton()->isVisibleTo(&view));
    EXPECT_TRUE(view.systemButton()->prominent()) << "the only way in is the prominent one";
    EXPECT_EQ(orangePixels(test::renderOnBlack(view)), 0);

    lock.setHasFace(true);
    EXPECT_TRUE(view.faceButton()->isVisibleTo(&view));
    EXPECT_TRUE(view.faceButton()->prominent());
    EXPECT_FALSE(view.systemButton()->prominent());
    // Visibility alone would not show an overlap, so the face chip has to end before the system
    // chip begins.
    EXPECT_LT(view.faceButton()->geometry().right(), view.systemButton()->geometry().left());
    EXPECT_FALSE(view.systemButton()->symbol().isEmpty());
    // In a narrow island both chips still fit, without their symbols.
    view.resize(300, 110);
    EXPECT_LE(view.systemButton()->geometry().right(), view.width());
    EXPECT_TRUE(view.systemButton()->symbol().isEmpty());
    view.resize(560, 110);

    lock.setOwnerAuthenticator(std::make_unique<Answer>(OwnerAuthResult::failed));
    view.systemButton()->click();
    EXPECT_TRUE(lock.isLocked());
    // A lower bound and not an exact count, because the number of coloured pixels depends on the
    // font.
    EXPECT_GT(orangePixels(test::renderOnBlack(view)), 20) << "the failure text is drawn";

    // A failed face run changes nothing; a successful one clears the text and unlocks.
    view.faceButton()->click();
    ASSERT_TRUE(faceDone);
    // The error of the earlier system attempt must still be there after this. The same callback is
    // then called again with true, which stands for a second run that succeeds.
    faceDone(false);
    EXPECT_TRUE(lock.isLocked());
    EXPECT_FALSE(lock.lastError().isEmpty());
    faceDone(true);
    EXPECT_FALSE(lock.isLocked());
    EXPECT_TRUE(lock.lastError().isEmpty());
    EXPECT_EQ(orangePixels(test::renderOnBlack(view)), 0);
}

TEST_F(LockedViewTest, TheSystemButtonUnlocks)
{
    // No face callback is needed, as only the system button is clicked here.
    LockedView view(lock, {});
    view.resize(560, 110);
    lock.setOwnerAuthenticator(std::make_unique<Answer>(OwnerAuthResult::success));
    view.systemButton()->click();
    EXPECT_FALSE(lock.isLocked());
}
