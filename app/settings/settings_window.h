#pragma once

#include "settings/settings_view.h"

#include <QPointer>
#include <QWidget>

#include <optional>

namespace velta {

// The one settings window of the process: created on first show, centred once, and
// from then on only hidden when closed, so it comes back where the user left it.
class SettingsWindow {
public:
    static SettingsWindow &shared();
    // The models the window's forms bind to; the shared ones unless a test sets its own
    // before the first show.
    explicit SettingsWindow(std::optional<SettingsModels> models = std::nullopt);
    ~SettingsWindow();

    // Binds the window to these models from now on; a window bound to others is
    // dropped first (the next show builds a new one).
    void setModels(const SettingsModels &models);
    // Drops the window and forgets the models, for an owner that is going away.
    void reset();

    // Opens or brings the window forward. A section replaces the content with a fresh
    // view on it; none keeps whatever the window shows.
    void show(std::optional<SettingsView::Section> section = std::nullopt);
    QWidget *window() const { return m_window; }
    SettingsView *view() const;

    static constexpr QSize defaultSize{820, 600};
    static constexpr QSize minimumSize{760, 560};

private:
    std::optional<SettingsModels> m_models;
    QPointer<QWidget> m_window;
};

} // namespace velta
