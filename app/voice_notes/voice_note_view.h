#pragma once

#include <QAbstractButton>
#include <QDBusConnection>
#include <QWidget>

class QLabel;
class QSpacerItem;
class QStackedLayout;
class QTimer;

namespace velta {

class Chip;
class RollingDigits;
class SpringAnimator;
class VoiceNoteRecorder;

// The voice-note page's record button: a red disc that becomes a stop square while
// recording, on a faint circle.
class RecordButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit RecordButton(QWidget *parent = nullptr);
    void setRecording(bool recording, bool animate);
    // The red shape's side and corner radius now.
    double side() const;
    double radius() const;
    QSize sizeHint() const override { return {56, 56}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    SpringAnimator *m_morph; // 0: disc, 1: square
};

// The quote button: a quotation mark over "Cita" or "Cita · N".
class QuoteButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit QuoteButton(QWidget *parent = nullptr);
    // With `animate` the count's digits roll up to the new number.
    void setCount(int marks, bool animate);
    // Comes in growing from its centre and fading in, and leaves the same way back;
    // without `animate` it appears and goes at once.
    void setPresent(bool present, bool animate);
    // 0 gone … 1 fully there.
    double presence() const;
    QSize sizeHint() const override { return {58, 50}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    SpringAnimator *m_presence;
    RollingDigits *m_count;
};

// The voice-notes page of the open island: the record button, a status column that
// follows the recorder's phase and, while recording, the quote button.
class VoiceNoteView : public QWidget {
    Q_OBJECT
public:
    explicit VoiceNoteView(VoiceNoteRecorder &recorder, QWidget *parent = nullptr);

    // Under reduced motion the record button changes shape at once.
    void setReduceMotion(bool reduce) { m_reduceMotion = reduce; }
    // The level bar's width for a level: 6 to 120 points and beyond for loud input.
    static double levelBarWidth(float level);
    // Asks the file manager on `bus` to show `path` selected; opens its folder when
    // there is none.
    static void revealInFolder(const QString &path, QDBusConnection bus = QDBusConnection::sessionBus());
    // The failure message's lines as drawn.
    QStringList failureLines() const;

    // What the idle page says of transcription, with and without the speech model.
    inline static const QString onDeviceText = QStringLiteral("Se transcribe en el dispositivo");
    inline static const QString noModelText = QStringLiteral("Sin transcripción: no hay modelo de dictado en español");

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    class RecordingStatus;
    class FailureText;
    class Spinner;

    void refresh();
    void lookForModel();

    VoiceNoteRecorder &m_recorder;
    RecordButton *m_record;
    QStackedLayout *m_status;
    RecordingStatus *m_recording;
    FailureText *m_failure;
    Chip *m_reveal;
    QLabel *m_transcription;
    QuoteButton *m_quote;
    QSpacerItem *m_quoteRoom;
    bool m_reduceMotion = false;
    bool m_wasRecording = false;
};

} // namespace velta
