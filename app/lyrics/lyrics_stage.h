#pragma once

#include "lyrics/stage_window.h"
#include "shell/preferences.h"

#include <QObject>
#include <QPointer>

#include <optional>

namespace velta {

class NowPlayingStore;

// Opens and closes the full-screen lyrics stage. One stage at a time: asking again while
// one is open does nothing, whatever the mode. Closing clears the open window at once
// (a new stage may open straight away), fades the old one out and gives the attention
// back to the window that had it when the stage opened. Main thread only.
class LyricsStage : public QObject {
    Q_OBJECT
public:
    static LyricsStage &shared();

    // Opens the stage over the main screen: in rest mode any input closes it, else the
    // keyboard controls playback and Escape closes it. Nothing without a screen.
    void show(NowPlayingStore &store, bool restMode);
    void close();

    // The open stage; none while closed, including while a closed one still fades out.
    StageWindow *window() const { return m_window; }
    // The window that was active when the stage last opened.
    std::optional<quint32> previousWindow() const { return m_previousWindow; }

    // Whose motion setting the fades follow; Preferences::shared() unless set (or once
    // the one set is gone).
    void setPreferences(Preferences *preferences) { m_preferences = preferences; }

    static constexpr double fadeInSeconds = 0.35;
    static constexpr double fadeOutSeconds = 0.25;
    static constexpr double orderOutSeconds = 0.27;

Q_SIGNALS:
    void opened();
    void closed();

private:
    LyricsStage() = default;
    Preferences &preferences() const;

    QPointer<StageWindow> m_window;
    std::optional<quint32> m_previousWindow;
    QPointer<Preferences> m_preferences;
};

} // namespace velta
