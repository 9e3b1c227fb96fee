#include "platform/linux/calendar_plugin/calendar_plugin.h"

#include <QTimeZone>

#include <libecal/libecal.h>

#include <thread>
#include <vector>

namespace velta {

namespace {

constexpr guint32 connectWaitSeconds = 10;

struct Calendar {
    ECalClient *client = nullptr;
    ECalClientView *view = nullptr;
    QColor colour;
};

struct Gathering {
    QList<CalendarEvent> *out;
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

gboolean addInstance(ICalComponent *comp, ICalTime *start, ICalTime *, gpointer data, GCancellable *, GError **)
{
    auto *g = static_cast<Gathering *>(data);
    CalendarEvent event;
    const gchar *uid = i_cal_component_get_uid(comp);
    const gchar *summary = i_cal_component_get_summary(comp);
    event.id = uid ? QString::fromUtf8(uid) : QString();
    event.title = summary ? QString::fromUtf8(summary) : QString();
    event.cancelled = i_cal_component_get_status(comp) == I_CAL_STATUS_CANCELLED;
    event.allDay = i_cal_time_is_date(start);
    ICalTimezone *zone = i_cal_time_get_timezone(start);
    event.start = QDateTime::fromSecsSinceEpoch(qint64(i_cal_time_as_timet_with_zone(start, zone ? zone : g->local)));
    event.colour = g->colour;
    g->out->append(event);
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

    explicit EdsCalendarService(std::function<void(quint64)> changed)
        : notify(std::move(changed))
    {
        thread = std::thread([this] {
            g_main_context_push_thread_default(context);
            g_main_loop_run(loop);
            closeAll();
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

    void changed() { notify(generation); }

    static void onViewChange(ECalClientView *, gpointer, gpointer self)
    {
        static_cast<EdsCalendarService *>(self)->changed();
    }
    static void onRegistryChange(ESourceRegistry *, ESource *, gpointer self)
    {
        auto *w = static_cast<EdsCalendarService *>(self);
        w->openCalendars();
        w->changed();
    }

    void closeCalendars()
    {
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
        if (registry) {
            g_signal_handlers_disconnect_by_data(registry, this);
            g_object_unref(registry);
            registry = nullptr;
        }
    }

    void openCalendars()
    {
        closeCalendars();
        if (!registry)
            return;
        GList *sources = e_source_registry_list_enabled(registry, E_SOURCE_EXTENSION_CALENDAR);
        for (GList *l = sources; l && !g_cancellable_is_cancelled(cancellable); l = l->next) {
            auto *source = E_SOURCE(l->data);
            GError *error = nullptr;
            EClient *client =
                e_cal_client_connect_sync(source, E_CAL_CLIENT_SOURCE_TYPE_EVENTS, connectWaitSeconds, cancellable, &error);
            if (!client) {
                g_clear_error(&error);
                continue;
            }
            Calendar calendar;
            calendar.client = E_CAL_CLIENT(client);
            e_cal_client_set_default_timezone(calendar.client, systemZone());
            auto *selectable = E_SOURCE_SELECTABLE(e_source_get_extension(source, E_SOURCE_EXTENSION_CALENDAR));
            if (const gchar *colour = e_source_selectable_get_color(selectable))
                calendar.colour = QColor::fromString(QString::fromUtf8(colour));
            if (e_cal_client_get_view_sync(calendar.client, "#t", &calendar.view, cancellable, &error)) {
                e_cal_client_view_set_flags(calendar.view, E_CAL_CLIENT_VIEW_FLAGS_NONE, nullptr);
                for (const char *signal : {"objects-added", "objects-modified", "objects-removed"})
                    g_signal_connect(calendar.view, signal, G_CALLBACK(onViewChange), this);
                e_cal_client_view_start(calendar.view, nullptr);
            }
            g_clear_error(&error);
            calendars.push_back(calendar);
        }
        g_list_free_full(sources, g_object_unref);
    }

    bool openRegistry(quint64 g)
    {
        closeAll();
        generation = g;
        GError *error = nullptr;
        registry = e_source_registry_new_sync(cancellable, &error);
        if (!registry) {
            g_clear_error(&error);
            return false;
        }
        for (const char *signal : {"source-added", "source-removed", "source-enabled", "source-disabled"})
            g_signal_connect(registry, signal, G_CALLBACK(onRegistryChange), this);
        openCalendars();
        return !calendars.empty();
    }

    QList<CalendarEvent> read(time_t from, time_t to)
    {
        QList<CalendarEvent> out;
        for (const Calendar &c : calendars) {
            Gathering g{&out, c.colour, systemZone()};
            e_cal_client_generate_instances_sync(c.client, from, to, cancellable, addInstance, &g);
        }
        return out;
    }

    void open(quint64 g, std::function<void(bool)> done) override
    {
        post([this, g, done = std::move(done)] { done(openRegistry(g)); });
    }
    void events(std::time_t from, std::time_t to, std::function<void(QList<CalendarEvent>)> done) override
    {
        post([this, from, to, done = std::move(done)] { done(read(from, to)); });
    }
    void close() override
    {
        post([this] { closeAll(); });
    }
};

} // namespace

std::unique_ptr<CalendarService> CalendarPlugin::calendarService(std::function<void(quint64)> changed)
{
    return std::make_unique<EdsCalendarService>(std::move(changed));
}

} // namespace velta
