/*
 * Brings the program up and connects its stores and services to the island. Launch shows the
 * island first, then installs callbacks and starts the sources behind them, and then sets up the
 * status menu. From there on reports take two paths: a change of state is passed to the controller
 * as a playback change, while something that finished or arrived is presented as a notice for a
 * few seconds. The controller, window and drop catcher are built as one set for a screen and
 * replaced together when the screens change. The stores' and services' callbacks hold a QPointer
 * to the delegate, so they do nothing once it is gone.
 */
#include "app_delegate.h"

#include <QFontDatabase>
#include <QTimer>

#include "shell/command_line.h"

#include "activities/airpods_monitor.h"
#include "activities/power_monitor.h"
#include "shell/build_info.h"
#include "design/symbol.h"
#include "design/system_colors.h"
#include "downloads/downloads_monitor.h"
#include "events/events_store.h"
#include "island/island_controller.h"
#include "island/island_pages.h"
#include "island/island_root_view.h"
#include "island/island_window.h"
#include "lyrics/lyrics_stage.h"
#include "lyrics/rest_screen_watcher.h"
#include "music/now_playing_store.h"
#include "platform/defaults.h"
#include "platform/delayed_call.h"
#include "platform/island_layer_surface.h"
#include "platform/log.h"
#include "platform/platform.h"
#include "platform/pointer_state.h"
#include "portal/portal_receiver.h"
#include "shell/global_shortcut_manager.h"
#include "shell/modules.h"
#include "services/services.h"
#include "settings/settings_window.h"
#include "wallpapers/wallpaper_store.h"
#include "shelf/drop_catcher.h"
#include "shelf/shelf_store.h"
#include "timer/timer_store.h"
#include "voice_notes/voice_note_recorder.h"
#include "wallpapers/animated_wallpaper_manager.h"
#include "weather/weather_store.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMenu>
#include <QMessageBox>
#include <QScreen>
#include <QSystemTrayIcon>

namespace velta {

// Members initialise in the order the header declares them, not in the order written here. m_store
// has to stay declared before m_islandContext, whose initialiser dereferences it.
AppDelegate::AppDelegate(Services &services, Preferences &preferences, Defaults &defaults,
                         AnimatedWallpaperManager &wallpaper, QObject *parent)
    : QObject(parent)
    , m_services(services)
    , m_preferences(preferences)
    , m_defaults(defaults)
    , m_wallpaper(wallpaper)
    , m_store(std::make_unique<NowPlayingStore>(preferences))
    , m_weather(std::make_unique<WeatherStore>())
    , m_airPods(std::make_unique<AirPodsMonitor>())
    , m_power(std::make_unique<PowerMonitor>())
    , m_islandContext(std::make_unique<IslandContext>(
          IslandContext{*m_store, services, IslandPages::standard(), &m_store->tap().spectrum()}))
    , m_screenChange(new DelayedCall(this))
    , m_startSettled(new DelayedCall(this))
{
    // Only the level bars show the analysis: while none is on screen it rests.
    m_store->tap().setRestWhileUnwatched(true);
}

AppDelegate::~AppDelegate()
{
    // The settings window's forms hold this delegate's models.
    SettingsWindow::shared().reset();
}

void AppDelegate::applicationDidFinishLaunching()
{
    if (qEnvironmentVariableIsSet("XCTestConfigurationFilePath"))
        return;
    // The island first: its window is mapped as it shows, and the status item (a D-Bus
    // round trip to the panel and its icon drawn) waits until it is.
    startVelta();
    setupStatusItem();
    // The system's font list lives as long as the program; read after the window is up,
    // so the first opening does not wait for it. Fonts themselves load when text shows.
    QTimer::singleShot(0, qApp, [] { QFontDatabase::families(); });
}

namespace {

// An open QMenu takes every key, so its actions' shortcuts would never fire while it
// shows: this runs the action whose shortcut was pressed and closes the menu.
class StatusMenuKeys final : public QObject {
public:
    // The menu is both the parent and the watched object, so the filter is deleted with it and
    // needs no other owner.
    explicit StatusMenuKeys(QMenu *menu)
        : QObject(menu)
        , m_menu(menu)
    {
        menu->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Returning false lets the menu handle the event as usual.
        if (watched != m_menu || event->type() != QEvent::KeyPress)
            return false;
        // Key and modifiers are joined into a one-chord sequence, so that Ctrl+L can be compared
        // directly with an action's shortcut.
        const QKeySequence pressed(static_cast<QKeyEvent *>(event)->keyCombination());
        for (QAction *action : m_menu->actions()) {
            if (!action->shortcut().isEmpty() && action->shortcut().matches(pressed) == QKeySequence::ExactMatch &&
                action->isEnabled()) {
                // The menu closes before the action runs, so a window the action opens does not
                // appear beneath an open popup. Returning true then keeps the menu from handling
                // the same key again.
                m_menu->close();
                action->trigger();
                return true;
            }
        }
        return false;
    }

private:
    QMenu *m_menu;
};

} // namespace

void AppDelegate::setupStatusItem()
{
    // Has no parent widget: the unique_ptr owns it, and setContextMenu below does not take
    // ownership.
    m_menu = std::make_unique<QMenu>();
    QAction *stage = m_menu->addAction(QStringLiteral("Pantalla de reposo"), this, &AppDelegate::showLyricsStage);
    stage->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_L));
    m_menu->addSeparator();
    QAction *settings = m_menu->addAction(QStringLiteral("Ajustes…"), this, &AppDelegate::showSettings);
    settings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    m_menu->addAction(QStringLiteral("Acerca de Velta Studio"), this, &AppDelegate::showAbout);
    m_menu->addSeparator();
    QAction *quitAction = m_menu->addAction(QStringLiteral("Salir de Velta"), this, &AppDelegate::quit);
    quitAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));

    m_statusItem = std::make_unique<QSystemTrayIcon>();
    m_statusItem->setIcon(Symbol::panelIcon(QStringLiteral("drop.fill")));
    m_statusItem->setToolTip(QStringLiteral("Velta"));
    m_statusItem->setContextMenu(m_menu.get());
    new StatusMenuKeys(m_menu.get());
    // On Linux panels a click on a status item opens its menu, as the right button does.
    connect(m_statusItem.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // A click that arrives while the menu is open does not pop it up a second time.
        if (reason == QSystemTrayIcon::Trigger && m_menu && !m_menu->isVisible())
            m_menu->popup(QCursor::pos());
    });
    // The icon and menu are built even without a tray, so statusItem() and menu() return objects
    // either way; only showing the icon depends on the tray.
    if (QSystemTrayIcon::isSystemTrayAvailable())
        m_statusItem->show();
    else
        qCWarning(lcApp) << "no system tray: the status menu is not shown; the island and the shortcut still work";
}

void AppDelegate::startVelta()
{
    if (m_started)
        return;
    // Set before any work is done, so a second call cannot install the callbacks or start the
    // stores again.
    m_started = true;

    // Runs before the stores start, so that what they report has a controller to go to. If no
    // usable screen exists there is still none, and present, playbackChanged and toggle do nothing
    // until a later screen change builds one.
    showIsland();

    QPointer<AppDelegate> self(this);
    m_store->onPlaybackChange = [self] {
        if (!self)
            return;
        const NowPlayingInfo &info = self->m_store->info();
        if (info.title.empty())
            qCInfo(lcApp) << "nothing playing";
        else
            qCInfo(lcApp).noquote() << "now playing:" << logText(info.title) << "—" << logText(info.artist);
        self->playbackChanged();
    };
    // Started only after its callback is set, so a change reported during start is not lost. The
    // two monitors below keep the same order.
    m_store->start();

    m_airPods->onConnect = [self](const AirPodsStatus &status) {
        if (self)
            self->present(status, 4);
    };
    m_airPods->start();
    m_power->onChange = [self](const PowerStatus &status) {
        if (self)
            self->present(status, 3);
    };
    m_power->start();

    wireServices();

    // Built on m_store and declared after it in the header, so it is destroyed first.
    m_restScreen = std::make_unique<RestScreenWatcher>(*m_store, m_defaults);
    m_restScreen->start();

    GlobalShortcutManager &shortcut = *m_services.shortcut;
    shortcut.setAction([self] {
        if (self)
            self->toggle();
    });
    // Without a combo the action stays assigned but no combo is set here.
    if (std::optional<ShortcutCombo> combo = shortcut.combo())
        shortcut.set(*combo);

    // A setting that was never written counts as off.
    if (m_defaults.boolValue(QStringLiteral("animatedWallpaperActive")).value_or(false))
        m_wallpaper.start(m_wallpaper.current());

    observeScreens();
    // Start-up's parsing and decoding (fonts, icons, the stores' files) is over by then.
    m_startSettled->start(10.0, [] {
        Symbol::forgetDrawn(); // the status item's and the first frames', kept where shown
        Platform::releaseFreedMemory();
    });
}

// Fills in the services' callbacks. The five onLiveChange hooks share one lambda, since the
// controller is told the same thing whichever service changed. Notices stay for 4 seconds, except
// that an upcoming event stays for 6.
void AppDelegate::wireServices()
{
    QPointer<AppDelegate> self(this);
    auto changed = [self] {
        if (self)
            self->playbackChanged();
    };
    m_services.timer->onLiveChange = changed;
    m_services.events->onLiveChange = changed;
    m_services.downloads->onLiveChange = changed;
    m_services.voice->onLiveChange = changed;
    m_services.portal->onLiveChange = changed;
    m_services.portal->onArrival = [self](const Notice &notice) {
        if (self)
            self->present(notice, 4);
    };
    m_services.timer->onFinish = [self](const QString &text) {
        if (self)
            self->present(timerNotice(text), 4);
    };
    m_services.downloads->onFinish = [self](const QString &name) {
        if (self)
            self->present(downloadNotice(name), 4);
    };
    m_services.voice->onSaved = [self](const QString &name) {
        if (self)
            self->present(voiceNoteNotice(name), 4);
    };
    m_services.events->onAnnounce = [self](const UpcomingEvent &event) {
        if (self)
            self->present(eventNotice(event, QDateTime::currentDateTime()), 6);
    };
    Services *services = &m_services;
    m_services.modules.onChange = [self, services](VeltaModule module, bool on) {
        if (!self)
            return;
        // The service is switched before the controller is told, so that hasLiveContent, which the
        // controller was given as a source, is asked about the new state.
        services->apply(module, on);
        self->playbackChanged();
    };
    // Comes last, so that services starting now find their callbacks already in place.
    m_services.startEnabled();
}

void AppDelegate::showIsland()
{
    QScreen *screen = QGuiApplication::primaryScreen();
    // With no primary screen this passes nullopt, and the overload below returns without touching
    // the current island.
    showIsland(screen ? std::optional<ScreenInfo>(ScreenInfo::of(*screen)) : std::nullopt);
}

void AppDelegate::showIsland(const std::optional<ScreenInfo> &screen)
{
    // Checked before anything is replaced. Both sides must exceed 100, so 100 × 1080 is refused
    // and 101 × 101 is accepted.
    if (!screen || screen->frame.width() <= 100 || screen->frame.height() <= 100)
        return;
    NotchMetrics metrics = NotchMetrics::of(*screen);
    m_metrics = metrics;
    m_dropCatcherRect = dropCatcherRect(*screen, metrics);

    QPointer<AppDelegate> self(this);
    Services *services = &m_services;
    // The first source says whether a track with a title is known, the second whether a service
    // has something live to show.
    IslandController::Sources sources{[self] { return self && !self->m_store->info().title.empty(); },
                                      [services] { return services->hasLiveContent(); }, m_weather.get()};
    // In a Wayland session with a layer shell the island is the compositor's surface, and
    // the pointer is what that surface is told of it.
    std::unique_ptr<IslandLayerSurface> surface = IslandLayerSurface::create();
    // Taken before the surface is moved into the window. The move hands over ownership only; the
    // surface object stays where it is, so the reference remains valid as long as the window keeps
    // the surface.
    PointerState &pointer = surface ? surface->pointer() : Platform::pointerState();
    auto controller = std::make_unique<IslandController>(std::move(sources), m_services.modules, m_preferences,
                                                         pointer, metrics);
    auto window = std::make_unique<IslandWindow>(*controller, *screen, m_islandContext.get(), std::move(surface));
    window->rootView()->acceptFiles = [services](const QList<QUrl> &files) { return services->shelf->accept(files); };
    // A plain pointer, because the unique_ptr is moved into m_controller further down. The
    // controller's address does not change with the move, so the catcher's lambda still reaches
    // it.
    IslandController *target = controller.get();
    auto catcher = std::make_unique<DropCatcher>(
        *m_dropCatcherRect, [target] { target->fileDragEntered(); },
        [services](const QList<QUrl> &files) { services->shelf->add(files); });
    window->rootView()->setDropCatcher(catcher.get());

    // The old island is retired only now that its replacement is fully built. Its tracking stops
    // first, since the window destroyed below may own the surface whose pointer state the
    // controller was given.
    if (m_controller)
        m_controller->stopTracking();
    if (m_islandWindow)
        m_islandWindow->hide();

    window->show();
    window->raise();
    controller->startTracking();
    controller->playbackChanged();

    // The order matters: each assignment destroys the previous object. The old window refers to
    // the old controller, so it has to go before the controller does.
    m_islandWindow = std::move(window);
    m_controller = std::move(controller);
    m_dropCatcher = std::move(catcher);
    Q_EMIT islandShown();
}

// For a notch 200 wide and 32 high with the anchor at x = 960, w is 212 and the rectangle runs
// from x = 854 to 1066, 32 high, starting at the anchor's y.
QRectF AppDelegate::dropCatcherRect(const ScreenInfo &screen, const NotchMetrics &metrics)
{
    double w = metrics.width + 12;
    double h = metrics.height;
    const QPointF anchor = screen.islandAnchor();
    return {anchor.x() - w / 2, anchor.y(), w, h};
}

Notice AppDelegate::timerNotice(const QString &text)
{
    return {QStringLiteral("timer"), text, QStringLiteral("Temporizador"), SystemColor::orange()};
}

// The fixed phrase comes second and the name third, the reverse of the timer's notice, where the
// caller's text leads.
Notice AppDelegate::downloadNotice(const QString &fileName)
{
    return {QStringLiteral("checkmark.circle.fill"), QStringLiteral("Descarga completa"), fileName, SystemColor::green()};
}

Notice AppDelegate::voiceNoteNotice(const QString &noteName)
{
    return {QStringLiteral("waveform"), QStringLiteral("Nota guardada"),
            QStringLiteral("Documentos › Velta › Notas › ") + noteName, SystemColor::red()};
}

Notice AppDelegate::eventNotice(const UpcomingEvent &event, const QDateTime &now)
{
    return {QStringLiteral("calendar"), event.title, eventSubtitle(event, now), event.colour};
}

QString AppDelegate::eventSubtitle(const UpcomingEvent &event, const QDateTime &now)
{
    // Zero and negative counts, an event starting now or already begun, share one text; 5 gives
    // "Empieza en 5 min".
    qint64 minutes = minutesUntil(event, now);
    if (minutes <= 0)
        return QStringLiteral("Empieza ahora");
    return QStringLiteral("Empieza en %1 min").arg(minutes);
}

void AppDelegate::showLyricsStage()
{
    // The stage is a shared object, so it is given this delegate's preferences each time before it
    // shows.
    LyricsStage::shared().setPreferences(&m_preferences);
    LyricsStage::shared().show(*m_store, false);
}

void AppDelegate::handleRequest(const QString &request)
{
    if (request == CommandLine::settingsRequest)
        showSettings();
    else if (request == CommandLine::toggleRequest)
        toggle();
    else
        qCInfo(lcApp) << "unknown request from another start:" << request.left(64);
}

void AppDelegate::showSettings()
{
    // The window's forms bind to the models this delegate runs on.
    SettingsWindow::shared().setModels(
        {m_preferences, m_services.modules, m_services, m_defaults, m_wallpaper, WallpaperStore::shared()});
    SettingsWindow::shared().show();
}

void AppDelegate::showAbout()
{
    auto *box = new QMessageBox(QMessageBox::NoIcon, QStringLiteral("Acerca de Velta Studio"),
                                QStringLiteral("<b>Velta</b><br>Versión %1").arg(BuildInfo::version()));
    // show() returns at once and the box has no parent, so closing it is what frees it.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIconPixmap(Symbol::icon(QStringLiteral("drop.fill")).pixmap(64, 64));
    box->show();
}

void AppDelegate::quit()
{
    // The settings still waiting to be written go at aboutToQuit.
    QCoreApplication::quit();
}

void AppDelegate::screenParametersChanged()
{
    QPointer<AppDelegate> self(this);
    // One display change can raise several signals, and each call restarts the wait: signals at 0,
    // 0.1 and 0.2 s lead to a single rebuild at about 0.45 s.
    m_screenChange->start(0.25, [self] {
        if (!self)
            return;
        self->showIsland();
        // Runs even when showIsland turned the screen down and kept the old island.
        self->m_wallpaper.rebuild();
    });
}

void AppDelegate::observeScreens()
{
    connect(qGuiApp, &QGuiApplication::screenAdded, this, [this](QScreen *screen) {
        // The loop below reaches only the screens present at start-up, so one plugged in later has
        // to be watched here. Removed screens need no counterpart, as Qt drops the connections of
        // a destroyed sender.
        watchScreen(screen);
        screenParametersChanged();
    });
    connect(qGuiApp, &QGuiApplication::screenRemoved, this, &AppDelegate::screenParametersChanged);
    connect(qGuiApp, &QGuiApplication::primaryScreenChanged, this, &AppDelegate::screenParametersChanged);
    for (QScreen *screen : QGuiApplication::screens())
        watchScreen(screen);
}

void AppDelegate::watchScreen(QScreen *screen)
{
    connect(screen, &QScreen::geometryChanged, this, &AppDelegate::screenParametersChanged);
    connect(screen, &QScreen::availableGeometryChanged, this, &AppDelegate::screenParametersChanged);
}

// Each of these is dropped until the island exists.
void AppDelegate::present(const LiveActivity &activity, double seconds)
{
    if (m_controller)
        m_controller->present(activity, seconds);
}

// Used for more than music: timers, events, downloads, voice notes, the portal and module switches
// all come through here.
void AppDelegate::playbackChanged()
{
    if (m_controller)
        m_controller->playbackChanged();
}

// Reached from both the global shortcut and a toggle request sent by a later start.
void AppDelegate::toggle()
{
    if (m_controller)
        m_controller->toggle();
}

} // namespace velta
