/*
 * Reads the desktop's calendars through a one-thread pool, so that the bus check and the library
 * loading stay off the main thread. open() makes the service if there is none yet and opens it,
 * events() asks it for a window of time, and close() shuts it but keeps it for the next open().
 * Both open() and close() raise m_generation, and answers and change notifications carry the
 * number they began under.
 */
#include "platform/linux/dbus/eds_calendar_source.h"

#include "platform/linux/loaders/calendar_libraries.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QMetaObject>

namespace velta {

namespace {

// Whether the calendar service runs on the session bus or can be started there, so that
// a desktop without it never loads the service's libraries. Blocking: call off the main
// thread. The name is the source registry's whose interfaces the plugin speaks.
bool calendarServiceExists()
{
    QDBusConnectionInterface *bus = QDBusConnection::sessionBus().interface();
    if (!bus)
        return false;
    const QString name = QStringLiteral("org.gnome.evolution.dataserver.Sources5");
    if (bus->isServiceRegistered(name).value())
        return true;
    const QDBusReply<QStringList> activatable = bus->activatableServiceNames();
    return activatable.isValid() && activatable.value().contains(name);
}

} // namespace

EdsCalendarSource::EdsCalendarSource(QObject *parent)
    : CalendarSource(parent)
{
    // One thread runs the tasks in the order they were queued, so m_service needs no lock and a
    // close() queued after an open() also runs after it.
    m_pool.setMaxThreadCount(1);
    m_settle.setSingleShot(true);
    // Each notification restarts the wait: ones at 0, 150 and 300 ms give a single changed at 500
    // ms.
    m_settle.setInterval(200);
    connect(&m_settle, &QTimer::timeout, this, &CalendarSource::changed);
}

EdsCalendarSource::~EdsCalendarSource()
{
    // Queued tasks capture this, so they must end while its members still exist.
    m_pool.waitForDone();
}

void EdsCalendarSource::open(std::function<void(bool)> done)
{
    const quint64 generation = ++m_generation;
    m_pool.start([this, generation, done = std::move(done)]() mutable {
        if (!m_service && calendarServiceExists()) {
            if (CalendarLibraries *libraries = CalendarLibraries::load())
                m_service = libraries->calendarService([this](quint64 g) {
                    // notifyChanged() starts a QTimer, which only its own thread may do, hence the
                    // queued call.
                    QMetaObject::invokeMethod(this, [this, g] { notifyChanged(g); }, Qt::QueuedConnection);
                });
            // Pairs with the acquire load in events(): a main thread that sees the pointer also
            // sees the finished service. If loading failed it stays null, and the next open()
            // tries again.
            m_ready.store(m_service.get(), std::memory_order_release);
        }
        if (!m_service) {
            answerLater(generation, [done = std::move(done)] { done(false); });
            return;
        }
        m_service->open(generation, [this, generation, done = std::move(done)](bool readable) mutable {
            answerLater(generation, [readable, done = std::move(done)] { done(readable); });
        });
    });
}

void EdsCalendarSource::events(const QDateTime &from, const QDateTime &to, std::function<void(QList<CalendarEvent>)> done)
{
    const quint64 generation = m_generation;
    const std::time_t start = std::time_t(from.toSecsSinceEpoch());
    const std::time_t end = std::time_t(to.toSecsSinceEpoch());
    if (CalendarService *service = m_ready.load(std::memory_order_acquire)) {
        if (std::optional<QList<CalendarEvent>> found = service->cached(generation, start, end)) {
            answerLater(generation, [found = std::move(*found), done = std::move(done)] { done(found); });
            return;
        }
    }
    m_pool.start([this, generation, start, end, done = std::move(done)]() mutable {
        if (!m_service)
            return;
        m_service->events(start, end, [this, generation, done = std::move(done)](QList<CalendarEvent> found) mutable {
            answerLater(generation, [found = std::move(found), done = std::move(done)] { done(found); });
        });
    });
}

void EdsCalendarSource::close()
{
    ++m_generation;
    m_settle.stop();
    m_pool.start([this] {
        if (m_service)
            m_service->close();
    });
}

void EdsCalendarSource::notifyChanged(quint64 generation)
{
    // A notification tagged 4 that arrives after close() has raised the count to 5 is dropped.
    if (generation == m_generation)
        m_settle.start();
}

} // namespace velta
