#include "voice_notes/voice_note_view.h"

#include "design/chip.h"
#include "design/rolling_digits.h"
#include "design/system_colors.h"
#include "support/fake_microphone.h"
#include "temp_home.h"
#include "voice_notes/voice_note_recorder.h"
#include "private_bus.h"
#include "support/render.h"
#include "wait.h"

#include <QDir>
#include <QLabel>
#include <QLayout>
#include <QTest>

#include <gtest/gtest.h>

using namespace velta;

namespace {

// The desktop's file manager, reduced to showing items.
class NoteFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    QStringList shown;

public Q_SLOTS:
    // The slot's name and argument types form the D-Bus method that callers look up, so neither
    // can change freely. URIs from repeated calls pile up in one list.
    void ShowItems(const QStringList &uris, const QString &) { shown << uris; }
};

// Opens the recorder's protected state to the tests. It takes ownership of the raw microphone
// pointer, so each recorder needs a microphone of its own and nobody else may delete it.
struct PageRecorder : VoiceNoteRecorder {
    QDateTime clock = QDateTime(QDate(2025, 3, 4), QTime(9, 15));
    explicit PageRecorder(test::FakeMicrophone *mic, const QString &documents)
        : VoiceNoteRecorder(std::unique_ptr<Microphone>(mic), documents)
    {
        // The lambda reads clock at each call, so a test that changes clock also changes the date
        // of later notes.
        m_date = [this] { return clock; };
    }
    void setLocale(const QString &speech) { m_locale = speech; }
    // Phase and message are both set before the signal goes out, because a slot reading the
    // recorder during phaseChanged must find them matching.
    void fail(const QString &message)
    {
        m_phase = Phase::failed;
        m_failureMessage = message;
        Q_EMIT phaseChanged();
    }
};

class VoicePage : public test::TempHomeTest {
protected:
    // Declaration order matters: the recorder takes this pointer and the view refers to the
    // recorder. Destruction runs backwards, so the view goes first, then the recorder with the
    // microphone. This raw copy is only for feeding samples.
    test::FakeMicrophone *mic = new test::FakeMicrophone;
    PageRecorder recorder{mic, home.documents()};
    VoiceNoteView view{recorder};

    VoicePage()
    {
        VoiceNoteRecorder::loadRecordingLibraries(); // so that a press starts recording at once
        // Lets sizes be checked right after a click. Tests about the animations switch it off
        // again.
        view.setReduceMotion(true);
        view.resize(460, 110);
        view.show();
    }
    QImage render() { return test::renderOnBlack(view); }
    // Matches either the accessible name or the text, since a button's name can differ from what
    // it shows. Hidden buttons are skipped, so nullptr also means "exists but is not on show",
    // which the tests use to check that a button is gone.
    template <typename T = QAbstractButton>
    T *find(const QString &name)
    {
        for (T *w : view.findChildren<T *>())
            if (w->isVisibleTo(&view) && (w->accessibleName() == name || w->text() == name))
                return w;
        return nullptr;
    }
    // The order is that of findChildren, and the tests compare whole lists, so adding or
    // reordering labels in the view changes their results.
    QStringList visibleTexts()
    {
        QStringList out;
        for (QLabel *l : view.findChildren<QLabel *>())
            if (l->isVisibleTo(&view))
                out << l->text();
        return out;
    }
};

} // namespace

// The page promises transcription only where the speech model is: none for Spanish
// here, while the English one is installed.
TEST_F(VoicePage, SaysWhetherNotesAreTranscribed)
{
    EXPECT_TRUE(test::waitUntil([&] { return visibleTexts().size() == 2; }));
    EXPECT_EQ(visibleTexts(), (QStringList{QStringLiteral("Nota de voz"), VoiceNoteView::noModelText}));

    PageRecorder english(new test::FakeMicrophone, home.documents());
    english.setLocale(QStringLiteral("en-US"));
    VoiceNoteView page(english);
    QLabel *said = nullptr;
    EXPECT_TRUE(test::waitUntil([&] {
        // This page is never shown, so all its labels are searched without asking for visibility.
        for (QLabel *l : page.findChildren<QLabel *>())
            if (l->text() == VoiceNoteView::onDeviceText)
                said = l;
        return said != nullptr;
    }));
}

TEST_F(VoicePage, RecordsMarksAndShowsTheClock)
{
    EXPECT_TRUE(test::waitUntil([&] { return visibleTexts().size() == 2; }));
    EXPECT_EQ(visibleTexts(), (QStringList{QStringLiteral("Nota de voz"), VoiceNoteView::noModelText}));
    EXPECT_EQ(find(QStringLiteral("Mostrar la última en la carpeta")), nullptr) << "no note saved yet";
    EXPECT_EQ(find(QStringLiteral("Marcar cita")), nullptr);
    // Looked up by type because its accessible name changes with the phase; the same pointer
    // serves for starting and stopping.
    auto *record = view.findChild<RecordButton *>();
    EXPECT_EQ(record->side(), 44);

    QTest::mouseClick(find(QStringLiteral("Grabar nota de voz")), Qt::LeftButton);
    ASSERT_EQ(recorder.phase(), VoiceNoteRecorder::Phase::recording);
    EXPECT_EQ(record->accessibleName(), QStringLiteral("Detener y guardar"));
    EXPECT_EQ(record->side(), 22);
    EXPECT_EQ(record->radius(), 5);

    QAbstractButton *quote = find(QStringLiteral("Marcar cita"));
    ASSERT_NE(quote, nullptr);
    EXPECT_EQ(quote->text(), QStringLiteral("Cita"));
    QTest::mouseClick(quote, Qt::LeftButton);
    QTest::mouseClick(quote, Qt::LeftButton);
    // The count joins the text only once there are marks: "Cita" before the first click, "Cita ·
    // 2" after the second.
    EXPECT_EQ(quote->text(), QStringLiteral("Cita · 2"));
    EXPECT_EQ(recorder.marks().size(), 2);

    // The level bar beside the record button: loud input fills it, silence leaves a sliver.
    auto barWidth = [&] {
        // Measures the bar as the longest unbroken run of red pixels in any row: 3 red, a gap and
        // 5 red count as 5. Starting at x = 60 keeps the record button out of the measurement.
        const QImage image = render();
        int widest = 0;
        for (int y = 0; y < image.height(); ++y) {
            int run = 0;
            for (int x = 60; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                run = (c.red() > 150 && c.green() < 80 && c.blue() < 80) ? run + 1 : 0;
                widest = std::max(widest, run);
            }
        }
        return widest;
    };
    mic->feed(test::sine(0.1, 44100, 440, 1.0));
    // 0.94 * 120 is 112.8, so widths from 110 to 115 pass. The slack absorbs edge pixels that
    // blend out of the red range.
    EXPECT_TRUE(test::waitUntil([&] { return std::abs(barWidth() - 0.94 * 120) < 3; })) << barWidth();
    mic->feed(std::vector<std::int16_t>(4410, 0));
    EXPECT_TRUE(test::waitUntil([&] { return std::abs(barWidth() - 6) <= 1; })) << barWidth();

    QTest::mouseClick(record, Qt::LeftButton);
    EXPECT_EQ(recorder.phase(), VoiceNoteRecorder::Phase::transcribing);
    // No new recording can be started from the button while the last one is being saved.
    EXPECT_FALSE(record->isEnabled());
    EXPECT_EQ(record->side(), 44) << "a disc again while saving";
    EXPECT_TRUE(visibleTexts().contains(QStringLiteral("Transcribiendo en el ordenador…")));
    EXPECT_EQ(find(QStringLiteral("Marcar cita")), nullptr);

    ASSERT_TRUE(test::waitUntil([&] { return recorder.phase() == VoiceNoteRecorder::Phase::idle; }, 30000));
    EXPECT_NE(find(QStringLiteral("Mostrar la última en la carpeta")), nullptr);
}

TEST_F(VoicePage, LevelBarWidthAndLongFailures)
{
    EXPECT_EQ(VoiceNoteView::levelBarWidth(0), 6);
    // 0.02 of 120 would be 2.4, under the smallest width, so the floor of 6 applies.
    EXPECT_EQ(VoiceNoteView::levelBarWidth(0.02f), 6);
    EXPECT_EQ(VoiceNoteView::levelBarWidth(1), 120);

    const QString longText = QStringLiteral("No se pudo guardar la nota en Documentos/Velta/Notas. ").repeated(6);
    recorder.fail(longText);
    const QImage image = render();
    // Orange text, on at most three lines.
    int firstRow = -1, lastRow = -1;
    // Finds the first and last rows holding orange pixels. firstRow stays -1 when there are none,
    // which the assertion below turns into a failure instead of a height of 0 that would pass.
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.red() > 200 && c.green() > 80 && c.green() < 180 && c.blue() < 60) {
                if (firstRow < 0)
                    firstRow = y;
                lastRow = y;
            }
        }
    ASSERT_GE(firstRow, 0) << "the failure is shown in orange";
    // The line height comes from this font, so it has to match the one the view uses for failures.
    const QFont font = islandFont(view.font(), 11, QFont::Medium);
    EXPECT_LE(lastRow - firstRow, QFontMetricsF(font).lineSpacing() * 3);
}

// The path of a recording that could not be saved is how the user finds it: the words
// before it give way, the path is shown whole, still on three lines at most.
TEST_F(VoicePage, AKeptRecordingsPathIsShownWhole)
{
    const QString path = QStringLiteral("/run/user/1000/velta-grabaciones/velta-0F3A9C2E-7B41-4D8A-9E55-1C2B3D4E5F60.m4a");
    recorder.fail(VoiceNoteRecorder::saveMessage + QLatin1Char(' ') + VoiceNoteRecorder::keptMessage + path + QLatin1Char('.'));
    for (int width : {460, 340}) {
        view.resize(width, 110);
        // Lets the resize and any pending layout take effect before the lines are read.
        QCoreApplication::processEvents();
        const QStringList lines = view.failureLines();
        EXPECT_LE(lines.size(), 3) << width;
        // Joined without a separator, so a path broken over two lines is still found, while one
        // with characters left out is not.
        EXPECT_TRUE(lines.join(QString()).contains(path)) << width << ": " << lines.join(QLatin1Char('|')).toStdString();
    }
}

TEST_F(VoicePage, TheQuoteButtonGrowsInAndShrinksAwayWithTheRecording)
{
    view.setReduceMotion(false);
    auto *quote = view.findChild<QuoteButton *>();
    ASSERT_NE(quote, nullptr);
    EXPECT_FALSE(quote->isVisibleTo(&view));

    recorder.toggle();
    EXPECT_TRUE(quote->isVisibleTo(&view));
    // Read before any events run, so the growth has had no time to advance. Presence goes from
    // small up to 1 when the button is fully there.
    EXPECT_LT(quote->presence(), 0.5) << "it starts small";
    EXPECT_TRUE(test::waitUntil([&] { return std::abs(quote->presence() - 1) < 0.01; }));

    recorder.toggle();
    EXPECT_FALSE(quote->isEnabled()) << "a leaving button takes no more marks";
    EXPECT_TRUE(quote->isVisibleTo(&view)) << "it leaves by shrinking, not at once";
    EXPECT_TRUE(test::waitUntil([&] { return !quote->isVisibleTo(&view); }));
    EXPECT_TRUE(test::waitUntil([&] { return recorder.phase() == VoiceNoteRecorder::Phase::idle; }, 30000));
}

TEST_F(VoicePage, TheLeavingQuoteButtonTakesNoWidthFromTheStatusColumn)
{
    view.setReduceMotion(false);
    auto *quote = view.findChild<QuoteButton *>();
    // The column is reached as the chip's grandparent, so changing how the view nests its widgets
    // breaks this lookup.
    QWidget *column = view.findChild<Chip *>()->parentWidget()->parentWidget();
    // Forces the pending layout now; otherwise the width read next could be out of date.
    view.layout()->activate();
    const int fullWidth = column->width();

    recorder.toggle();
    ASSERT_TRUE(test::waitUntil([&] { return std::abs(quote->presence() - 1) < 0.01; }));
    view.layout()->activate();
    // right() is the last pixel inside the column: if that is 300, the button may start at 304,
    // leaving three free pixels.
    EXPECT_LE(column->geometry().right() + 4, quote->geometry().left()) << "room for the button while recording";

    recorder.toggle();
    // Catches the button partway through shrinking; the next check makes sure it has not been
    // hidden already, or the width would prove nothing.
    ASSERT_TRUE(test::waitUntil([&] { return quote->presence() < 0.7; }));
    ASSERT_TRUE(quote->isVisibleTo(&view));
    view.layout()->activate();
    EXPECT_EQ(column->width(), fullWidth) << "the column widens as soon as the button starts to leave";
    EXPECT_TRUE(test::waitUntil([&] { return recorder.phase() == VoiceNoteRecorder::Phase::idle; }, 30000));
    EXPECT_EQ(column->width(), fullWidth);
    auto *chip = find(QStringLiteral("Mostrar la última en la carpeta"));
    ASSERT_NE(chip, nullptr);
    EXPECT_GE(chip->width(), chip->sizeHint().width()) << "the chip's text is whole";
}

TEST_F(VoicePage, TheMarkCountRollsUpExceptUnderReducedMotion)
{
    // Both passes share one recorder, so the first must be idle again before the second toggles
    // it. The second pass also expects 2, not 4: marks count per recording.
    for (bool reduce : {false, true}) {
        view.setReduceMotion(reduce);
        auto *count = view.findChild<QuoteButton *>()->findChild<RollingDigits *>();
        ASSERT_NE(count, nullptr);
        recorder.toggle();
        recorder.markQuote();
        recorder.markQuote();
        // The text is already the final one while the digits are still rolling.
        EXPECT_EQ(count->text(), QStringLiteral("Cita · 2"));
        EXPECT_EQ(count->isRolling(), !reduce) << "reduced motion: " << reduce;
        recorder.toggle();
        ASSERT_TRUE(test::waitUntil([&] { return recorder.phase() == VoiceNoteRecorder::Phase::idle; }, 30000));
    }
}

TEST(RevealInFolder, AsksTheFileManagerToShowTheNote)
{
    test::PrivateBus bus;
    ASSERT_TRUE(bus.isRunning());
    QDBusConnection service = bus.newConnection(QStringLiteral("file-manager"));
    NoteFileManager manager;
    // The object is registered before the service name, so that whoever sees the name finds the
    // object behind it.
    ASSERT_TRUE(service.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &manager,
                                       QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(service.registerService(QStringLiteral("org.freedesktop.FileManager1")));

    // The file is never created; only its path matters. The space in the name must arrive as %20
    // in the URI.
    const QString note = QDir::tempPath() + QStringLiteral("/Velta/Notas/2025-03-04 09.15.md");
    VoiceNoteView::revealInFolder(note, bus.connection());
    ASSERT_TRUE(test::waitUntil([&] { return !manager.shown.isEmpty(); }));
    EXPECT_EQ(manager.shown, QStringList{QStringLiteral("file://") + QDir::tempPath() +
                                         QStringLiteral("/Velta/Notas/2025-03-04%2009.15.md")});
}

#include "voice_note_view_test.moc"
