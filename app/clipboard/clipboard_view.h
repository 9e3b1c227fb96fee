#pragma once

#include <QDateTime>
#include <QHash>
#include <QPixmap>
#include <QThreadPool>
#include <QTimer>
#include <QUuid>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QScrollArea;

namespace velta {

class ClipboardStore;
class PressableButton;
class TransitionList;
struct ClipEntry;

// The clipboard page of the open island: a header with the count (or "En pausa"), the
// pause and clear buttons, and the history newest first. Tapping a row copies it back
// and marks it "Copiado". Outside text is always drawn as plain text.
class ClipboardView : public QWidget {
    Q_OBJECT
public:
    explicit ClipboardView(ClipboardStore &clipboard, QWidget *parent = nullptr);
    ~ClipboardView() override;

    QString statusText() const;
    // The text shown in place of the list when the history is empty; empty otherwise.
    QString emptyText() const;
    std::optional<QUuid> copiedID() const { return m_copiedID; }
    PressableButton *pauseButton() const { return m_pause; }
    PressableButton *clearButton() const { return m_clear; }
    // The rows in the store's order.
    QList<QWidget *> rows() const;
    // What each row shows at its end ("Copiado" or its date), in the rows' order.
    QStringList trailingTexts() const;
    // Under reduced motion rows come and go at once.
    void setReduceMotion(bool reduce) { m_reduceMotion = reduce; }
    // Tests hand in their own; by default the system's time.
    void setClock(std::function<QDateTime()> now) { m_now = std::move(now); }

    // "hace 5 minutos": the date relative to now, numeric, with whole unit names.
    static QString relativeDate(const QDateTime &date, const QDateTime &now);
    // The row's text: line feeds become spaces.
    static QString rowText(const QString &text);
    // What a row draws of a text: no more than a row can show, whatever the text weighs
    // (a letter with a hundred thousand marks is drawn from its first few).
    static constexpr qsizetype labelLength = 256;
    static QString labelPrefix(const QString &text);

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void rebuild();
    void refreshDates();
    QWidget *makeRow(const ClipEntry &entry, QWidget *parent);
    void tapped(const ClipEntry &entry);
    QPixmap thumbnail(const ClipEntry &entry);

    ClipboardStore &m_clipboard;
    std::optional<QUuid> m_copiedID;
    QLabel *m_status;
    PressableButton *m_pause;
    PressableButton *m_clear;
    QScrollArea *m_scroll;
    TransitionList *m_rows;
    bool m_reduceMotion = false;
    QLabel *m_empty;
    // Thumbnails by entry id; decoded off the main thread, a null pixmap while pending
    // or when the data is no image.
    QHash<QUuid, std::optional<QPixmap>> m_thumbnails;
    QThreadPool m_decoder;
    std::function<QDateTime()> m_now = [] { return QDateTime::currentDateTimeUtc(); };
    // Keeps the relative dates current, only while the page is shown.
    QTimer m_dateTick;
};

} // namespace velta
