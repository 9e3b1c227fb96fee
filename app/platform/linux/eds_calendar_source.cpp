/*
 * Serves calendar events from Evolution Data Server by running its blocking calls on a worker
 * thread with its own GLib loop. Requests are posted there as jobs that run in the order posted,
 * so an `events` after an `open` sees the calendars that open made; results go back through
 * `answerLater`. View and registry signals take the other way: `changed` queues `notifyChanged` on
 * the owner, which starts a settle timer before the source reports a change. Each open or close
 * raises a generation number, which lets notices from an earlier one be told apart and dropped.
 */
#include "platform/linux/eds_calendar_source.h"

#include <QMetaObject>

#include <libecal/libecal.h>

#include <thread>
#include <vector>

namespace velta {

namespace {

// Passed to each connect call, and calendars are connected one after another, so several slow ones
// add up.
constexpr guint32 connectWaitSeconds = 10;

// Owns one reference to the client and, when there is one, to the view; `closeCalendars` gives
// them back. `view` stays null if it could not be made, and `colour` stays invalid if the source
// names none.
struct Calendar {
    ECalClient *client = nullptr;
    ECalClientView *view = nullptr;
    QColor colour;
};

// What `addInstance` needs through its untyped pointer. It borrows `out` from `events`, which
// outlives the synchronous call that uses it.
struct Gathering {
    QList<CalendarEvent> *out;
    QColor colour;
    ICalTimezone *local;
};

// Called once for each occurrence; returning TRUE asks for the next one. Occurrences of one
// recurring event share its uid, so `id` alone does not tell them apart.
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
    // A floating time has no zone and is taken in the system's: 09:00 at UTC+2 becomes 07:00 UTC.
    ICalTimezone *zone = i_cal_time_get_timezone(start);
    event.start = QDateTime::fromSecsSinceEpoch(qint64(i_cal_time_as_timet_with_zone(start, zone ? zone : g->local)));
    event.colour = g->colour;
    g->out->append(event);
    return TRUE;
}

} // namespace

// Everything of the service's library is touched only on this thread.
struct EdsCalendarSource::Worker {
    EdsCalendarSource *owner;
    GMainContext *context = g_main_context_new();
    GMainLoop *loop = g_main_loop_new(context, FALSE);
    // Cancels the blocking calls when the source goes, so it never waits for a service
    // that is slow to start.
    GCancellable *cancellable = g_cancellable_new();
    std::thread thread;
    ESourceRegistry *registry = nullptr;
    std::vector<Calendar> calendars;
    quint64 generation = 0; // of the open that made the calendars

    explicit Worker(EdsCalendarSource *o)
        : owner(o)
    {
        // Started in the constructor body, when every member the thread uses is initialised. The
        // context is made the thread's default so that signals of objects created here are
        // dispatched by this loop, and `closeAll` runs here because those objects belong to this
        // thread.
        thread = std::thread([this] {
            g_main_context_push_thread_default(context);
            g_main_loop_run(loop);
            closeAll();
            g_main_context_pop_thread_default(context);
        });
    }

    ~Worker()
    {
        // Cancel comes first: a job inside a blocking call has to return before the loop can see
        // the quit. The join must precede the unrefs, since the thread uses all three objects
        // until it ends.
        g_cancellable_cancel(cancellable);
        g_main_loop_quit(loop);
        thread.join();
        g_object_unref(cancellable);
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }

    void post(std::function<void()> job)
    {
        // The job lives on the heap until GLib calls the destroy function, which also happens for
        // a job still queued when the context is freed.
        auto *heap = new std::function<void()>(std::move(job));
        g_main_context_invoke_full(
            context, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()> *>(data))();
                return G_SOURCE_REMOVE;
            },
            heap, [](gpointer data) { delete static_cast<std::function<void()> *>(data); });
    }

    void changed()
    {
        // Copied here because the lambda runs later on the owner's thread, where the worker's
        // fields must not be read. With the owner as context object, Qt drops the call if the
        // owner is gone.
        const quint64 g = generation;
        EdsCalendarSource *o = owner;
        QMetaObject::invokeMethod(o, [o, g] { o->notifyChanged(g); }, Qt::QueuedConnection);
    }

    static void onViewChange(ECalClientView *, gpointer, gpointer self) { static_cast<Worker *>(self)->changed(); }
    // Reopens every calendar rather than working out which one changed, so the list cannot drift
    // from the registry.
    static void onRegistryChange(ESourceRegistry *, ESource *, gpointer self)
    {
        auto *w = static_cast<Worker *>(self);
        w->openCalendars();
        w->changed();
    }

    void closeCalendars()
    {
        for (Calendar &c : calendars) {
            if (c.view) {
                // The handlers hold a raw `this`, and the view may outlive our reference, so they
                // are disconnected before it is released.
                g_signal_handlers_disconnect_by_data(c.view, this);
                e_cal_client_view_stop(c.view, nullptr);
                g_object_unref(c.view);
            }
            g_object_unref(c.client);
        }
        calendars.clear();
    }

    // May run repeatedly, or with nothing open: it is used before each open, on close and when the
    // thread ends.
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
            // A calendar that cannot be reached is skipped, and the others still open.
            if (!client) {
                g_clear_error(&error);
                continue;
            }
            Calendar calendar;
            calendar.client = E_CAL_CLIENT(client);
            e_cal_client_set_default_timezone(calendar.client, e_cal_util_get_system_timezone());
            auto *selectable = E_SOURCE_SELECTABLE(e_source_get_extension(source, E_SOURCE_EXTENSION_CALENDAR));
            if (const gchar *colour = e_source_selectable_get_color(selectable))
                calendar.colour = QColor::fromString(QString::fromUtf8(colour));
            // The query `#t` matches every object. Without a view the calendar is still kept and
            // read, but its changes are not reported.
            if (e_cal_client_get_view_sync(calendar.client, "#t", &calendar.view, cancellable, &error)) {
                // Without this flag the view would first report all existing objects as added, and
                // each open would look like a change. It has to be set before the start.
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

    bool open(quint64 g)
    {
        closeAll();
        // Set before any signal is connected, so that every notice carries the number of this
        // open.
        generation = g;
        GError *error = nullptr;
        registry = e_source_registry_new_sync(cancellable, &error);
        if (!registry) {
            g_clear_error(&error);
            return false;
        }
        // Connected before the calendars are listed, so a source added meanwhile leads to another
        // reopening. The registry stays watched even when no calendar opens and the answer is
        // false.
        for (const char *signal : {"source-added", "source-removed", "source-enabled", "source-disabled"})
            g_signal_connect(registry, signal, G_CALLBACK(onRegistryChange), this);
        openCalendars();
        return !calendars.empty();
    }

    QList<CalendarEvent> events(time_t from, time_t to)
    {
        QList<CalendarEvent> out;
        for (const Calendar &c : calendars) {
            Gathering g{&out, c.colour, e_cal_util_get_system_timezone()};
            e_cal_client_generate_instances_sync(c.client, from, to, cancellable, addInstance, &g);
        }
        return out;
    }
};

EdsCalendarSource::EdsCalendarSource(QObject *parent)
    : CalendarSource(parent)
{
    // Each notice restarts the timer: notices at 0, 100 and 250 ms give one `changed` at about 450
    // ms.
    m_settle.setSingleShot(true);
    m_settle.setInterval(200);
    connect(&m_settle, &QTimer::timeout, this, &CalendarSource::changed);
}

EdsCalendarSource::~EdsCalendarSource() = default;

void EdsCalendarSource::open(std::function<void(bool)> done)
{
    if (!m_worker)
        m_worker = std::make_unique<Worker>(this);
    const quint64 generation = ++m_generation;
    Worker *worker = m_worker.get();
    // The raw pointer holds because the worker's destructor joins the thread that runs the job.
    // The capture `readable` is computed on that thread, so just the answer crosses over.
    worker->post([this, worker, generation, done = std::move(done)]() mutable {
        answerLater(generation, [readable = worker->open(generation), done = std::move(done)] { done(readable); });
    });
}

void EdsCalendarSource::events(const QDateTime &from, const QDateTime &to, std::function<void(QList<CalendarEvent>)> done)
{
    // Before the first open `done` is not called at all. After a close the worker still exists and
    // finds an empty list.
    if (!m_worker)
        return;
    const quint64 generation = m_generation;
    Worker *worker = m_worker.get();
    const time_t start = time_t(from.toSecsSinceEpoch());
    const time_t end = time_t(to.toSecsSinceEpoch());
    worker->post([this, worker, generation, start, end, done = std::move(done)]() mutable {
        answerLater(generation, [found = worker->events(start, end), done = std::move(done)] { done(found); });
    });
}

void EdsCalendarSource::close()
{
    // Notices already queued by the worker now carry an old number, and stopping the timer drops
    // one already accepted. The thread itself is kept for the next open.
    ++m_generation;
    m_settle.stop();
    if (m_worker) {
        Worker *worker = m_worker.get();
        worker->post([worker] { worker->closeAll(); });
    }
}

void EdsCalendarSource::notifyChanged(quint64 generation)
{
    // If open made the number 1 and close made it 2, a late notice with 1 is ignored.
    if (generation == m_generation)
        m_settle.start();
}

} // namespace velta
