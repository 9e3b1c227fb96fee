#include "platform/linux/calendar_plugin/calendar_plugin.h"

#include <QTimeZone>

#include <libecal/libecal.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace velta {

namespace {

constexpr guint32 connectWaitSeconds = 10;
// A read asks the service for this much more than the window, so the periodic reads of a
// window that moves on with the clock are answered from what it gave until it changes.
constexpr std::time_t readAheadSeconds = 6 * 3600;

struct Calendar {
    ECalClient *client = nullptr;
    ECalClientView *view = nullptr;
    QColor colour;
};

// One occurrence as the service gave it, with its end to tell whether it overlaps a
// later window.
struct Occurrence {
    CalendarEvent event;
    std::time_t start;
    std::time_t end;
};

struct Gathering {
    std::vector<Occurrence> *out;
    QColor colour;
    ICalTimezone *local;
};

// The zone in use, by its name. The service library's own lookup compares the zone file
// with every file of the zone database when the name is not one of libical's (Etc/UTC),
// which is thousands of file reads; this reads that one zone only.
ICalTimezone *systemZone()
{
    static ICalTimezone *const zone = [] {
        const QTimeZone local = QTimeZone::systemTimeZone();
        const QByteArray id = local.id();
        if (ICalTimezone *named = id.isEmpty() ? nullptr : i_cal_timezone_get_builtin_timezone(id.constData()))
            return named;
        if (local.isValid() && !local.hasDaylightTime() && local.offsetFromUtc(QDateTime::currentDateTimeUtc()) == 0)
            return i_cal_timezone_get_utc_timezone();
        return e_cal_util_get_system_timezone();
    }();
    return zone;
}

std::time_t secondsOf(ICalTime *time, ICalTimezone *local)
{
    ICalTimezone *zone = i_cal_time_get_timezone(time);
    return std::time_t(i_cal_time_as_timet_with_zone(time, zone ? zone : local));
}

gboolean addInstance(ICalComponent *comp, ICalTime *start, ICalTime *end, gpointer data, GCancellable *, GError **)
{
    auto *g = static_cast<Gathering *>(data);
    CalendarEvent event;
    const gchar *uid = i_cal_component_get_uid(comp);
    const gchar *summary = i_cal_component_get_summary(comp);
    event.id = uid ? QString::fromUtf8(uid) : QString();
    event.title = summary ? QString::fromUtf8(summary) : QString();
    event.cancelled = i_cal_component_get_status(comp) == I_CAL_STATUS_CANCELLED;
    event.allDay = i_cal_time_is_date(start);
    const std::time_t from = secondsOf(start, g->local);
    event.start = QDateTime::fromSecsSinceEpoch(qint64(from));
    event.colour = g->colour;
    g->out->push_back({std::move(event), from, end ? std::max(from, secondsOf(end, g->local)) : from});
    return TRUE;
}

// Everything of the service's library is touched only on this thread.
class EdsCalendarService final : public CalendarService {
public:
    GMainContext *context = g_main_context_new();
    GMainLoop *loop = g_main_loop_new(context, FALSE);
    // Cancels the blocking calls when the source goes, so it never waits for a service
    // that is slow to start.
    GCancellable *cancellable = g_cancellable_new();
    std::thread thread;
    ESourceRegistry *registry = nullptr;
    std::vector<Calendar> calendars;
    quint64 generation = 0; // of the open that made the calendars

    std::function<void(quint64)> notify;

    // The last read, until the calendars change. Written on the service's thread, read
    // from any.
    struct Cache {
        bool valid = false;
        quint64 generation = 0;
        std::time_t from = 0;
        std::time_t to = 0;
        std::vector<Occurrence> occurrences;
    };
    std::mutex cacheMutex;
    Cache cache;

    // Calendars connect without blocking this thread: the registry tells a client that
    // its calendar is connected through this thread's loop, so a blocking connect would
    // wait out its whole timeout each time.
    quint64 round = 0;     // moves on each time the calendars are closed
    int roundPending = 0;  // connects of this round under way
    int pending = 0;       // connects under way, of any round
    std::vector<std::function<void(bool)>> waiting; // opens answered when the round ends

    struct Connecting {
        EdsCalendarService *service;
        quint64 round;
        QColor colour;
    };

    explicit EdsCalendarService(std::function<void(quint64)> changed)
        : notify(std::move(changed))
    {
        thread = std::thread([this] {
            g_main_context_push_thread_default(context);
            g_main_loop_run(loop);
            closeAll();
            // The connects under way were cancelled; their answers still come, through this
            // loop, and find their round over.
            while (pending > 0)
                g_main_context_iteration(context, TRUE);
            g_main_context_pop_thread_default(context);
        });
    }

    ~EdsCalendarService() override
    {
        g_cancellable_cancel(cancellable);
        // Quit from inside the loop: a quit that comes before the thread has begun to run
        // it would be lost, and the join would wait for ever.
        g_main_context_invoke_full(
            context, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop *>(data));
                return G_SOURCE_REMOVE;
            },
            loop, nullptr);
        thread.join();
        g_object_unref(cancellable);
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }

    void post(std::function<void()> job)
    {
        auto *heap = new std::function<void()>(std::move(job));
        g_main_context_invoke_full(
            context, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()> *>(data))();
                return G_SOURCE_REMOVE;
            },
            heap, [](gpointer data) { delete static_cast<std::function<void()> *>(data); });
    }

    void forget()
    {
        const std::lock_guard lock(cacheMutex);
        cache.valid = false;
        cache.occurrences.clear();
    }

    void changed()
    {
        forget();
        notify(generation);
    }

    static void onViewChange(ECalClientView *, gpointer, gpointer self)
    {
        static_cast<EdsCalendarService *>(self)->changed();
    }
    static void onRegistryChange(ESourceRegistry *, ESource *, gpointer self)
    {
        // `changed` follows when the calendars have connected again.
        static_cast<EdsCalendarService *>(self)->openCalendars();
    }

    void closeCalendars()
    {
        forget();
        ++round;
        roundPending = 0;
        for (Calendar &c : calendars) {
            if (c.view) {
                g_signal_handlers_disconnect_by_data(c.view, this);
                e_cal_client_view_stop(c.view, nullptr);
                g_object_unref(c.view);
            }
            g_object_unref(c.client);
        }
        calendars.clear();
    }

    void closeAll()
    {
        closeCalendars();
        answerWaiting();
        if (registry) {
            g_signal_handlers_disconnect_by_data(registry, this);
            g_object_unref(registry);
            registry = nullptr;
        }
    }

    void answerWaiting()
    {
        const bool readable = !calendars.empty();
        for (auto &done : std::exchange(waiting, {}))
            done(readable);
    }

    void openCalendars()
    {
        closeCalendars();
        if (!registry)
            return;
        GList *sources = e_source_registry_list_enabled(registry, E_SOURCE_EXTENSION_CALENDAR);
        for (GList *l = sources; l && !g_cancellable_is_cancelled(cancellable); l = l->next) {
            auto *source = E_SOURCE(l->data);
            auto *selectable = E_SOURCE_SELECTABLE(e_source_get_extension(source, E_SOURCE_EXTENSION_CALENDAR));
            const gchar *colour = e_source_selectable_get_color(selectable);
            ++pending;
            ++roundPending;
            e_cal_client_connect(source, E_CAL_CLIENT_SOURCE_TYPE_EVENTS, connectWaitSeconds, cancellable, onConnected,
                                 new Connecting{this, round, colour ? QColor::fromString(QString::fromUtf8(colour)) : QColor()});
        }
        g_list_free_full(sources, g_object_unref);
        if (roundPending == 0)
            roundDone();
    }

    static void onConnected(GObject *, GAsyncResult *result, gpointer data)
    {
        std::unique_ptr<Connecting> connecting(static_cast<Connecting *>(data));
        EdsCalendarService *self = connecting->service;
        --self->pending;
        GError *error = nullptr;
        EClient *client = e_cal_client_connect_finish(result, &error);
        g_clear_error(&error);
        if (connecting->round != self->round) {
            if (client)
                g_object_unref(client);
            return;
        }
        if (client)
            self->addCalendar(E_CAL_CLIENT(client), connecting->colour);
        if (--self->roundPending == 0)
            self->roundDone();
    }

    void addCalendar(ECalClient *client, const QColor &colour)
    {
        Calendar calendar{client, nullptr, colour};
        e_cal_client_set_default_timezone(client, systemZone());
        GError *error = nullptr;
        if (e_cal_client_get_view_sync(client, "#t", &calendar.view, cancellable, &error)) {
            e_cal_client_view_set_flags(calendar.view, E_CAL_CLIENT_VIEW_FLAGS_NONE, nullptr);
            for (const char *signal : {"objects-added", "objects-modified", "objects-removed"})
                g_signal_connect(calendar.view, signal, G_CALLBACK(onViewChange), this);
            e_cal_client_view_start(calendar.view, nullptr);
        }
        g_clear_error(&error);
        calendars.push_back(calendar);
    }

    // Every calendar of the round has connected or failed: what was read before is
    // outdated. An open waiting for the round reads anew on its answer; a round of the
    // registry's changes tells so.
    void roundDone()
    {
        if (waiting.empty())
            changed();
        else
            forget();
        answerWaiting();
    }

    void openRegistry(quint64 g, std::function<void(bool)> done)
    {
        closeAll();
        generation = g;
        GError *error = nullptr;
        registry = e_source_registry_new_sync(cancellable, &error);
        if (!registry) {
            g_clear_error(&error);
            done(false);
            return;
        }
        for (const char *signal : {"source-added", "source-removed", "source-enabled", "source-disabled"})
            g_signal_connect(registry, signal, G_CALLBACK(onRegistryChange), this);
        waiting.push_back(std::move(done));
        openCalendars();
    }

    // An occurrence overlaps [from, to] as the service counts it: one that takes no time
    // where it starts, others when they end after `from`.
    static QList<CalendarEvent> within(const std::vector<Occurrence> &occurrences, std::time_t from, std::time_t to)
    {
        QList<CalendarEvent> out;
        for (const Occurrence &o : occurrences) {
            if (o.start <= to && (o.end > from || (o.end == o.start && o.start >= from)))
                out.append(o.event);
        }
        return out;
    }

    // Signals of the calendars and the registry are handled on this thread too, and never
    // during the blocking calls here, so a change seen after this read forgets it.
    QList<CalendarEvent> read(std::time_t from, std::time_t to)
    {
        std::vector<Occurrence> found;
        const std::time_t until = to + readAheadSeconds;
        for (const Calendar &c : calendars) {
            Gathering g{&found, c.colour, systemZone()};
            e_cal_client_generate_instances_sync(c.client, from, until, cancellable, addInstance, &g);
        }
        QList<CalendarEvent> out = within(found, from, to);
        // A calendar without a live view never says it changed: its events must be read
        // anew each time, or an edit would wait for the read-ahead to run out.
        const bool allWatched = std::all_of(calendars.begin(), calendars.end(),
                                            [](const Calendar &c) { return c.view != nullptr; });
        if (allWatched && !g_cancellable_is_cancelled(cancellable)) {
            const std::lock_guard lock(cacheMutex);
            cache = Cache{true, generation, from, until, std::move(found)};
        }
        return out;
    }

    void open(quint64 g, std::function<void(bool)> done) override
    {
        post([this, g, done = std::move(done)]() mutable { openRegistry(g, std::move(done)); });
    }
    void events(std::time_t from, std::time_t to, std::function<void(QList<CalendarEvent>)> done) override
    {
        post([this, from, to, done = std::move(done)] { done(read(from, to)); });
    }
    void close() override
    {
        post([this] { closeAll(); });
    }
    std::optional<QList<CalendarEvent>> cached(quint64 g, std::time_t from, std::time_t to) override
    {
        const std::lock_guard lock(cacheMutex);
        if (!cache.valid || cache.generation != g || from < cache.from || to > cache.to)
            return std::nullopt;
        return within(cache.occurrences, from, to);
    }
};

} // namespace

std::unique_ptr<CalendarService> CalendarPlugin::calendarService(std::function<void(quint64)> changed)
{
    return std::make_unique<EdsCalendarService>(std::move(changed));
}

} // namespace velta
