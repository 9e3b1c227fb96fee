#pragma once

#include "activities/live_activity.h"
#include "events/upcoming_event.h"
#include "design/notch_metrics.h"
#include "platform/screen_info.h"

#include <QObject>
#include <QPointer>
#include <QRectF>

#include <functional>
#include <memory>
#include <optional>

class QMenu;
class QSystemTrayIcon;

namespace velta {

class AirPodsMonitor;
class AnimatedWallpaperManager;
class DelayedCall;
class DropCatcher;
class Defaults;
class NowPlayingStore;
class IslandController;
struct IslandContext;
class IslandWindow;
class PowerMonitor;
class Preferences;
class RestScreenWatcher;
class Services;
class WeatherStore;

// Builds everything the user sees once the application has started, in a fixed order,
// and afterwards only reacts: to the status menu, to the stores' callbacks and to
// screen changes, after which it rebuilds the island.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    AppDelegate(Services &services, Preferences &preferences, Defaults &defaults, AnimatedWallpaperManager &wallpaper,
                QObject *parent = nullptr);
    ~AppDelegate() override;

    // Sets everything up once, unless a test runner is driving the process.
    void applicationDidFinishLaunching();

    QSystemTrayIcon *statusItem() const { return m_statusItem.get(); }
    QMenu *menu() const { return m_menu.get(); }
    bool isStarted() const { return m_started; }
    AirPodsMonitor &airPods() { return *m_airPods; }
    PowerMonitor &power() { return *m_power; }
    NowPlayingStore &store() { return *m_store; }
    WeatherStore &weather() { return *m_weather; }
    // What the island's views read; its page factories are the place to plug pages in.
    IslandContext &islandContext() { return *m_islandContext; }
    RestScreenWatcher *restScreen() const { return m_restScreen.get(); }

    // Builds the island on the main screen (or the given one) when it is more than
    // 100 wide and high; otherwise leaves everything as it is.
    void showIsland();
    void showIsland(const std::optional<ScreenInfo> &screen);
    std::optional<NotchMetrics> metrics() const { return m_metrics; }
    std::optional<QRectF> dropCatcherRect() const { return m_dropCatcherRect; }
    // Over the notch, 6 beyond it on each side, at the top edge of the screen.
    static QRectF dropCatcherRect(const ScreenInfo &screen, const NotchMetrics &metrics);
    IslandController *controller() const { return m_controller.get(); }
    IslandWindow *islandWindow() const { return m_islandWindow.get(); }
    DropCatcher *dropCatcher() const { return m_dropCatcher.get(); }

    static Notice timerNotice(const QString &text);
    static Notice downloadNotice(const QString &fileName);
    static Notice voiceNoteNotice(const QString &noteName);
    static Notice eventNotice(const UpcomingEvent &event, const QDateTime &now);
    static QString eventSubtitle(const UpcomingEvent &event, const QDateTime &now);

    void showLyricsStage();
    void showSettings();
    void showAbout();
    void quit();

    // A later start of `velta` asked this running copy for `request` (CommandLine's
    // words); unknown words are ignored.
    void handleRequest(const QString &request);

    // A screen was added, removed or changed; the island is rebuilt 0.25 s after the last one.
    void screenParametersChanged();

Q_SIGNALS:
    void islandShown();

private:
    void setupStatusItem();
    void startVelta();
    void wireServices();
    void observeScreens();
    void watchScreen(QScreen *screen);

    void present(const LiveActivity &activity, double seconds);
    void playbackChanged();
    void toggle();

    Services &m_services;
    Preferences &m_preferences;
    Defaults &m_defaults;
    AnimatedWallpaperManager &m_wallpaper;
    std::unique_ptr<NowPlayingStore> m_store;
    std::unique_ptr<WeatherStore> m_weather;
    std::unique_ptr<AirPodsMonitor> m_airPods;
    std::unique_ptr<PowerMonitor> m_power;
    std::unique_ptr<RestScreenWatcher> m_restScreen;
    std::unique_ptr<IslandContext> m_islandContext;
    std::unique_ptr<QSystemTrayIcon> m_statusItem;
    std::unique_ptr<QMenu> m_menu;
    DelayedCall *m_screenChange = nullptr;
    DelayedCall *m_startSettled = nullptr;
    std::optional<NotchMetrics> m_metrics;
    std::optional<QRectF> m_dropCatcherRect;
    // Declared after the controller so it goes first: the window talks to its controller.
    std::unique_ptr<IslandController> m_controller;
    std::unique_ptr<IslandWindow> m_islandWindow;
    std::unique_ptr<DropCatcher> m_dropCatcher;
    bool m_started = false;
};

} // namespace velta
