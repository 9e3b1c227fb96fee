/*
 * Shows the recorder's state and passes presses back to it, holding almost none of its own. Clicks
 * call toggle() or markQuote() on the recorder; its change signals come back to refresh(), which
 * reads the whole state again and sets the pages, buttons and animations from it. The input level
 * takes a shorter path, straight from levelChanged to the level bar, because it changes many times
 * a second. The search for the speech model runs on the I/O pool, and the file manager is asked
 * over D-Bus without waiting, so neither holds up the interface.
 */
#include "voice_notes/voice_note_view.h"

#include "design/chip.h"
#include "design/paint_ratio.h"
#include "design/rolling_digits.h"
#include "design/symbol.h"
#include "design/system_colors.h"
#include "design/tabular_digits.h"
#include "animation/spring.h"
#include "animation/spring_animator.h"
#include "platform/io_pool.h"
#include "voice_notes/speech_transcriber.h"
#include "voice_notes/voice_note_recorder.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QStackedLayout>
#include <QTextLayout>
#include <QTimer>
#include <QUrl>
#include <QVariantAnimation>

#include <cmath>

namespace velta {

namespace {

// Shared by the record button's change of shape and the quote button's coming and going, which
// refresh() starts together.
const Spring morphSpring{0.3, 0.7};

// The colour goes into WindowText, the palette role a QLabel draws its text with. The parent owns
// the label.
QLabel *label(const QString &text, double px, QFont::Weight weight, const QColor &colour, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    l->setFont(islandFont(l->font(), px, weight));
    QPalette pal = l->palette();
    pal.setColor(QPalette::WindowText, colour);
    l->setPalette(pal);
    return l;
}

} // namespace

// ---- RecordButton

RecordButton::RecordButton(QWidget *parent)
    : QAbstractButton(parent)
    , m_morph(new SpringAnimator(0, this))
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(QStringLiteral("Grabar nota de voz"));
    // Each step of the spring repaints the button, and paintEvent() reads the shape from the
    // spring's value at that moment.
    connect(m_morph, &SpringAnimator::valueChanged, this, qOverload<>(&QWidget::update));
}

// The accessible name tells what the next press will do, so it changes at once even while the
// shape is still moving.
void RecordButton::setRecording(bool recording, bool animate)
{
    setAccessibleName(recording ? QStringLiteral("Detener y guardar") : QStringLiteral("Grabar nota de voz"));
    const double target = recording ? 1 : 0;
    if (animate)
        m_morph->animateTo(target, morphSpring);
    else
        m_morph->jumpTo(target);
    update();
}

double RecordButton::side() const
{
    // Runs from 44 at value 0 to 22 at value 1: halfway the side is 33. The value is not clamped,
    // so a spring that swings past 1 to 1.1 gives 19.8 for a moment.
    return 44 + (22 - 44) * m_morph->value();
}

double RecordButton::radius() const
{
    // At value 0 the radius of 22 is half the side of 44, which makes the rounded square a full
    // disc; at value 1 it is 5.
    return 22 + (5 - 22) * m_morph->value();
}

void RecordButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box(0, 0, 56, 56);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 36));
    p.drawEllipse(box);
    const double s = side();
    // Keeps the radius drawable when the spring swings past its ends. At -0.1 the side is 46.2 and
    // the radius 23.7, more than half the side, so 23.1 is used.
    const double r = std::clamp(radius(), 0.0, s / 2);
    p.setBrush(SystemColor::red());
    p.drawRoundedRect(QRectF(box.center().x() - s / 2, box.center().y() - s / 2, s, s), r, r);
}

// ---- QuoteButton

QuoteButton::QuoteButton(QWidget *parent)
    : QAbstractButton(parent)
    , m_presence(new SpringAnimator(0, this))
    // The recorder's spring for a new mark.
    , m_count(new RollingDigits(RollingDigits::Direction::up, Spring{0.3, 0.6}, this))
{
    connect(m_presence, &SpringAnimator::valueChanged, this, qOverload<>(&QWidget::update));
    // Hides the button only once it has finished leaving. If a new recording brings it back midway
    // the target is 1 again, and it stays.
    connect(m_presence, &SpringAnimator::finished, this, [this] {
        if (m_presence->target() == 0)
            hide();
    });
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(QStringLiteral("Marcar cita"));
    setToolTip(QStringLiteral("Marca que acaba de decirse una cita"));
    setCount(0, false);
}

void QuoteButton::setCount(int marks, bool animate)
{
    // No marks reads "Cita", three read "Cita · 3". The same string goes to the rolling digits,
    // which do the drawing.
    setText(marks == 0 ? QStringLiteral("Cita") : QStringLiteral("Cita · %1").arg(marks));
    m_count->setText(text(), animate);
    update();
}

void QuoteButton::setPresent(bool present, bool animate)
{
    // Disabled from the moment it starts to leave, so a click on the fading button marks nothing.
    setEnabled(present);
    if (present)
        show();
    // Sets visibility directly here, so that hiding does not depend on the spring reporting an
    // end.
    if (!animate) {
        m_presence->jumpTo(present ? 1 : 0);
        setVisible(present);
        return;
    }
    m_presence->animateTo(present ? 1 : 0, morphSpring);
}

double QuoteButton::presence() const
{
    return m_presence->value();
}

void QuoteButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box(0, 0, 58, 50);
    // A scale of zero cannot be inverted and a negative one would mirror the drawing, so the value
    // stops just above zero. Above 1 it is left alone: the button may grow past its size briefly,
    // while the opacity below is clamped because it has to stay within 0 and 1.
    const double presence = std::max(m_presence->value(), 0.00001);
    p.setOpacity(std::clamp(presence, 0.0, 1.0));
    // Moving the centre to the origin, scaling and moving back keeps the button centred: at 0.5 it
    // covers 29 by 25 in the middle of its 58 by 50 box.
    p.translate(box.center());
    p.scale(presence, presence);
    p.translate(-box.center());
    QPainterPath shape;
    shape.addRoundedRect(box, 12, 12);
    p.fillPath(shape, QColor(255, 255, 255, isDown() ? 60 : 36));
    const QFont textFont = islandFont(font(), 10, QFont::DemiBold);
    const double textH = QFontMetricsF(textFont).height();
    // Centres the symbol (15), a gap of 2 and the text as one block. With a text height of 13 the
    // block is 30 high and starts at 10, and the text starts at 27, the top + 17 used below.
    const double top = (box.height() - 15 - 2 - textH) / 2;
    const QPixmap quote = Symbol::pixmap(QStringLiteral("quote.opening"), 15, Qt::white, paintRatio(p));
    p.drawPixmap(QPointF(box.center().x() - 7.5, top), quote);
    p.setFont(textFont);
    p.setPen(Qt::white);
    m_count->draw(p, QRectF(0, top + 17, box.width(), textH), Qt::AlignHCenter);
}

// ---- The recording clock and the level bar

class VoiceNoteView::RecordingStatus : public QWidget {
public:
    explicit RecordingStatus(VoiceNoteRecorder &recorder, QWidget *parent)
        : QWidget(parent)
        , m_recorder(recorder)
        , m_tick(new QTimer(this))
        , m_width(new QVariantAnimation(this))
    {
        m_tick->setInterval(250);
        // The tick only repaints; the time is read from the recorder while painting. Late or
        // dropped ticks therefore never make the clock drift.
        connect(m_tick, &QTimer::timeout, this, qOverload<>(&QWidget::update));
        // As long as the recorder's meter interval of 0.1 s, so one glide ends about when the next
        // level arrives.
        m_width->setDuration(100);
        m_width->setEasingCurve(QEasingCurve::Linear);
        m_width->setStartValue(levelBarWidth(0));
        m_width->setEndValue(levelBarWidth(0));
        connect(m_width, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
        connect(&m_recorder, &VoiceNoteRecorder::levelChanged, this, [this] {
            // Starts from the width now on screen, not from the last target, so a level that
            // arrives in mid-glide bends the movement instead of making the bar jump.
            const double from = m_width->currentValue().toDouble();
            m_width->stop();
            m_width->setStartValue(from);
            m_width->setEndValue(levelBarWidth(m_recorder.level()));
            m_width->start();
        });
    }
    // refresh() calls this on every change, also when nothing about the recording changed, so it
    // has to bear being repeated in either state.
    void setRunning(bool running)
    {
        running ? m_tick->start() : m_tick->stop();
        if (!running) {
            m_width->stop();
            // With both ends at the same width the bar rests there, whatever point the stopped
            // animation had reached.
            m_width->setStartValue(levelBarWidth(m_recorder.level()));
            m_width->setEndValue(levelBarWidth(m_recorder.level()));
        }
    }
    double barWidth() const { return m_width->currentValue().toDouble(); }
    // The text height, the gap of 4 and the bar of 4; paintEvent() takes off the same 8 when it
    // centres them.
    QSize sizeHint() const override { return {130, int(std::ceil(QFontMetricsF(clockFont()).height())) + 4 + 4}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QFont font = clockFont();
        const double h = QFontMetricsF(font).height();
        const double top = (height() - h - 8) / 2;
        p.setFont(font);
        p.setPen(Qt::white);
        TabularDigits::draw(p, QRectF(0, top, width(), h), Qt::AlignLeft,
                            VoiceNoteRecorder::clock(m_recorder.elapsed(m_recorder.now())));
        QPainterPath bar;
        bar.addRoundedRect(QRectF(0, top + h + 4, barWidth(), 4), 2, 2);
        QColor red = SystemColor::red();
        red.setAlphaF(0.8f);
        p.fillPath(bar, red);
    }

private:
    QFont clockFont() const { return islandFont(font(), 26, QFont::Light); }

    VoiceNoteRecorder &m_recorder;
    QTimer *m_tick;
    QVariantAnimation *m_width;
};

// ---- A failure message of at most three lines

class VoiceNoteView::FailureText : public QWidget {
public:
    using QWidget::QWidget;
    static constexpr int maxLines = 3;

    void setText(const QString &text)
    {
        m_text = text;
        // The tooltip holds the whole message, since the drawn lines may leave part of it out.
        setToolTip(text);
        update();
    }
    // The lines as drawn: at most three, the last elided when the text goes on. Where a
    // kept recording is named, its sentence stays whole on the last lines (the path is
    // how the user finds the recording, so it may break anywhere) and the words before
    // it give way.
    QStringList lines(double width) const
    {
        // Finds the sentence that names the kept recording by its fixed opening words; -1 means
        // the message has none.
        const qsizetype kept = m_text.indexOf(VoiceNoteRecorder::keptMessage);
        const QStringList all = wrap(m_text, width, QTextOption::WrapAtWordBoundaryOrAnywhere);
        // A message that fits is drawn as it wraps; one without a kept recording simply loses its
        // end.
        if (kept < 0 || all.size() <= maxLines)
            return cut(all, maxLines, width);
        const QStringList tail = wrap(m_text.mid(kept), width, QTextOption::WrapAnywhere);
        // A path sentence of three lines or more takes all the room. Returning here also keeps the
        // count passed to cut() below at 1 or more, which cut() needs.
        if (tail.size() >= maxLines)
            return cut(tail, maxLines, width);
        // The words before the path get the lines left over: with a path sentence of two lines
        // they get one, elided if they need more.
        return cut(wrap(m_text.left(kept).trimmed(), width, QTextOption::WrapAtWordBoundaryOrAnywhere),
                   maxLines - int(tail.size()), width) +
               tail;
    }
    QSize sizeHint() const override { return {200, int(std::ceil(QFontMetricsF(textFont()).lineSpacing() * maxLines))}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setFont(textFont());
        p.setPen(SystemColor::orange());
        const QStringList shown = lines(width());
        const double step = QFontMetricsF(textFont()).lineSpacing();
        // Centres the lines actually shown, so a message of one line sits in the middle and not at
        // the top.
        double y = (height() - step * shown.size()) / 2;
        for (const QString &line : shown) {
            p.drawText(QRectF(0, y, width(), step), Qt::AlignLeft | Qt::AlignVCenter, line);
            y += step;
        }
    }

private:
    QFont textFont() const { return islandFont(font(), 11, QFont::Medium); }
    // Measures with the font that paintEvent() draws with; with another one, the drawn lines could
    // run past the width.
    QStringList wrap(const QString &text, double width, QTextOption::WrapMode mode) const
    {
        QStringList out;
        QTextLayout layout(text, textFont());
        QTextOption option;
        option.setWrapMode(mode);
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            // The line's length is known only after its width is set, so this must come before the
            // text is taken. Trimming drops the space left at the break.
            line.setLineWidth(width);
            out << text.mid(line.textStart(), line.textLength()).trimmed();
        }
        layout.endLayout();
        return out;
    }
    // The first `count` lines, the last one elided when more follow.
    QStringList cut(QStringList lines, int count, double width) const
    {
        // `count` must be at least 1. With five lines and a count of 3, the first two stay and the
        // third to fifth are joined and elided into one, so the ellipsis falls where the width
        // runs out and not at the old line break.
        if (lines.size() <= count)
            return lines;
        const QString rest = lines.mid(count - 1).join(QLatin1Char(' '));
        lines.resize(count - 1);
        lines << QFontMetricsF(textFont()).elidedText(rest.simplified(), Qt::ElideRight, width);
        return lines;
    }
    QString m_text;
};

// ---- The transcribing spinner

class VoiceNoteView::Spinner : public QWidget {
public:
    explicit Spinner(QWidget *parent)
        : QWidget(parent)
        , m_timer(new QTimer(this))
    {
        setFixedSize(16, 16);
        m_timer->setInterval(50);
        connect(m_timer, &QTimer::timeout, this, [this] {
            // Twelve steps of 30° at 50 ms make one turn in 0.6 s; the remainder keeps the angle
            // below 360.
            m_angle = (m_angle + 30) % 360;
            update();
        });
    }

protected:
    // The stacked layout hides the pages that are not current, so the timer runs only while the
    // transcribing page is on screen.
    void showEvent(QShowEvent *) override { m_timer->start(); }
    void hideEvent(QHideEvent *) override { m_timer->stop(); }
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor(255, 255, 255, 200), 2, Qt::SolidLine, Qt::RoundCap));
        // Qt counts arcs in sixteenths of a degree, anticlockwise. The negated start angle makes
        // the spinner turn clockwise, and the span of 270° leaves a quarter open.
        p.drawArc(QRectF(2, 2, 12, 12), -m_angle * 16, 270 * 16);
    }

private:
    QTimer *m_timer;
    int m_angle = 0;
};

// ---- VoiceNoteView

VoiceNoteView::VoiceNoteView(VoiceNoteRecorder &recorder, QWidget *parent)
    : QWidget(parent)
    , m_recorder(recorder)
{
    VoiceNoteRecorder::prepare();
    setAttribute(Qt::WA_TranslucentBackground);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(16);

    m_record = new RecordButton(this);
    // The recorder decides what the press means. The button's look changes only when the phase
    // does, so a start that fails never shows as a recording.
    connect(m_record, &QAbstractButton::clicked, this, [this] { m_recorder.toggle(); });
    row->addWidget(m_record, 0, Qt::AlignVCenter);

    auto *statusBox = new QWidget(this);
    // The order in which pages are added fixes their indexes, and refresh() selects them by
    // number: 0 recording, 1 transcribing, 2 failure, 3 idle. A page added or moved here must be
    // changed there too.
    m_status = new QStackedLayout(statusBox);

    m_recording = new RecordingStatus(recorder, statusBox);
    m_status->addWidget(m_recording);

    auto *transcribing = new QWidget(statusBox);
    auto *tColumn = new QVBoxLayout(transcribing);
    tColumn->setContentsMargins(0, 0, 0, 0);
    tColumn->setSpacing(4);
    tColumn->addStretch(1);
    tColumn->addWidget(new Spinner(transcribing));
    tColumn->addWidget(label(QStringLiteral("Transcribiendo en el ordenador…"), 12, QFont::Medium,
                             QColor(255, 255, 255, 178), transcribing));
    tColumn->addStretch(1);
    m_status->addWidget(transcribing);

    m_failure = new FailureText(statusBox);
    m_status->addWidget(m_failure);

    auto *idle = new QWidget(statusBox);
    auto *iColumn = new QVBoxLayout(idle);
    iColumn->setContentsMargins(0, 0, 0, 0);
    iColumn->setSpacing(4);
    iColumn->addStretch(1);
    iColumn->addWidget(label(QStringLiteral("Nota de voz"), 13, QFont::DemiBold, Qt::white, idle));
    // Promises transcription only once the speech model is known to be there.
    m_transcription = label({}, 11, QFont::Normal, QColor(255, 255, 255, 153), idle);
    m_transcription->hide();
    iColumn->addWidget(m_transcription);
    m_reveal = new Chip(QStringLiteral("Mostrar la última en la carpeta"), false, idle);
    connect(m_reveal, &QAbstractButton::clicked, this, [this] {
        if (m_recorder.lastNote())
            revealInFolder(*m_recorder.lastNote());
    });
    iColumn->addWidget(m_reveal);
    iColumn->addStretch(1);
    m_status->addWidget(idle);
    row->addWidget(statusBox, 1);

    // The quote button stands at the right edge outside the layout, over room the row keeps
    // for it only while it is wanted: when it leaves, the status column widens at once
    // instead of being squeezed while the button shrinks away.
    m_quoteRoom = new QSpacerItem(0, 0, QSizePolicy::Fixed, QSizePolicy::Minimum);
    // The layout owns the spacer from here on; the pointer is kept so that refresh() can resize
    // it.
    row->addItem(m_quoteRoom);
    m_quote = new QuoteButton(this);
    m_quote->hide();
    // While it leaves, the widened column's text stays readable over it.
    m_quote->lower();
    connect(m_quote, &QAbstractButton::clicked, this, [this] { m_recorder.markQuote(); });

    // One slot serves these signals because refresh() reads everything anew, whichever came first.
    for (auto signal : {&VoiceNoteRecorder::phaseChanged, &VoiceNoteRecorder::startDateChanged,
                        &VoiceNoteRecorder::marksChanged, &VoiceNoteRecorder::lastNoteChanged})
        connect(&m_recorder, signal, this, &VoiceNoteView::refresh);
    // Taken before the first refresh(), which then sees no change and leaves the record button
    // alone: a view made during a recording shows the square at once.
    m_wasRecording = m_recorder.phase() == VoiceNoteRecorder::Phase::recording;
    m_record->setRecording(m_wasRecording, false);
    refresh();
    lookForModel();
    // A model installed meanwhile shows at the next note.
    connect(&m_recorder, &VoiceNoteRecorder::phaseChanged, this, [this] {
        // Idle comes back after a note is saved, which is the moment the idle page and its line on
        // transcription are seen again.
        if (m_recorder.phase() == VoiceNoteRecorder::Phase::idle)
            lookForModel();
    });
}

// The locale is copied into the job, so the worker never touches the recorder. Until an answer
// arrives, the label keeps what it showed before.
void VoiceNoteView::lookForModel()
{
    // The model's folders may sit on a slow disk: looked for off the main thread.
    runOnIoPool(
        this, [locale = m_recorder.speechLocale()] { return SpeechTranscriber::findModel(locale).has_value(); },
        [this](bool found) {
            m_transcription->setText(found ? onDeviceText : noModelText);
            m_transcription->show();
        });
}

double VoiceNoteView::levelBarWidth(float level)
{
    // Half level gives 60. Anything below 0.05 is held at 6, so silence still shows a short bar;
    // there is no upper limit here, and a level of 1.2 would give 144.
    return std::max(double(level) * 120, 6.0);
}

// Can be called at any time and repeatedly: it derives what the page shows from the recorder and
// remembers only whether it was recording.
void VoiceNoteView::refresh()
{
    using Phase = VoiceNoteRecorder::Phase;
    const Phase phase = m_recorder.phase();
    const bool recording = phase == Phase::recording;
    // Only a real change starts the morph; a new mark or a saved note also lands here and must not
    // restart it.
    if (recording != m_wasRecording) {
        m_wasRecording = recording;
        m_record->setRecording(recording, !m_reduceMotion);
    }
    // Nothing can be started while a note is being saved. After a failure the button stays
    // enabled, so the user can try again.
    m_record->setEnabled(phase != Phase::transcribing);
    m_recording->setRunning(recording);
    switch (phase) {
    case Phase::recording:
        m_status->setCurrentIndex(0);
        break;
    case Phase::transcribing:
        m_status->setCurrentIndex(1);
        break;
    case Phase::failed:
        m_failure->setText(m_recorder.failureMessage());
        m_status->setCurrentIndex(2);
        break;
    case Phase::idle:
        m_status->setCurrentIndex(3);
        break;
    }
    // The chip belongs to the idle page, so even when set visible it appears only while that page
    // is current.
    m_reveal->setVisible(m_recorder.lastNote().has_value());
    // The minimum gap of 4 before the button, plus the row's spacing.
    const int room = recording ? 4 + layout()->spacing() + m_quote->sizeHint().width() : 0;
    // With the row's spacing of 16 and a button 58 wide, the room is 78 while recording and 0
    // otherwise. Comparing first spares a new layout on each mark.
    if (m_quoteRoom->sizeHint().width() != room) {
        m_quoteRoom->changeSize(room, 0, QSizePolicy::Fixed, QSizePolicy::Minimum);
        // Changing a spacer's size does not tell the layout; without this the row would keep its
        // old widths.
        layout()->invalidate();
    }
    m_quote->setPresent(recording, !m_reduceMotion);
    m_quote->setCount(int(m_recorder.marks().size()), !m_reduceMotion);
    m_recording->update();
}

QStringList VoiceNoteView::failureLines() const
{
    return m_failure->lines(m_failure->width());
}

void VoiceNoteView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    const QSize quote = m_quote->sizeHint();
    // The layout does not know this button, so it is placed by hand. The position depends only on
    // the view's size, so changing the room kept for it never moves it.
    m_quote->setGeometry(width() - quote.width(), (height() - quote.height()) / 2, quote.width(), quote.height());
}

void VoiceNoteView::revealInFolder(const QString &path, QDBusConnection bus)
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    // URIs as the file manager expects them: "a b.md" travels as "a%20b.md".
    call << QStringList{QString::fromUtf8(QUrl::fromLocalFile(path).toEncoded())} << QString();
    // The call returns at once and counts as failed after 2 s without a reply, so a silent file
    // manager also leads to the fallback below.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 2000));
    // The path is copied because the answer comes after this function has returned. The watcher is
    // its own context and has no parent, so the reply is handled even if the page is gone by then.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [watcher, path] {
        // Without a file manager on the bus, the folder opens in whatever handles folders.
        if (watcher->isError())
            QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
        // The watcher is still emitting its signal here, so it is deleted later, from the event
        // loop.
        watcher->deleteLater();
    });
}

} // namespace velta
