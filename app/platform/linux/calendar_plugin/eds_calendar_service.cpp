#include "platform/linux/calendar_plugin/calendar_plugin.h"
#include "platform/linux/calendar_plugin/dbus_signal_relay.h"
#include "platform/linux/calendar_plugin/event_expansion.h"
#include "platform/dbus_value.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QHash>
#include <QSet>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <iterator>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace velta {

namespace {

// The calendar service's own interfaces, of the version whose activation files Debian
// installs (Sources5, Calendar8).
const QString registryService = QStringLiteral("org.gnome.evolution.dataserver.Sources5");
const QString registryPath = QStringLiteral("/org/gnome/evolution/dataserver/SourceManager");
const QString sourceInterface = QStringLiteral("org.gnome.evolution.dataserver.Source");
const QString factoryService = QStringLiteral("org.gnome.evolution.dataserver.Calendar8");
const QString factoryPath = QStringLiteral("/org/gnome/evolution/dataserver/CalendarFactory");
const QString factoryInterface = QStringLiteral("org.gnome.evolution.dataserver.CalendarFactory");
const QString calendarInterface = QStringLiteral("org.gnome.evolution.dataserver.Calendar");
const QString viewInterface = QStringLiteral("org.gnome.evolution.dataserver.CalendarView");

// A read asks the service for this much more than the window, so the periodic reads of a
// window that moves on with the clock are answered from what it gave until it changes.
constexpr qint64 readAheadSeconds = 6 * 3600;
// The service matches floating times in a zone of its own: a day either side of the
// window takes in whatever a zone's offset moves into it; the expansion keeps what is in.
constexpr qint64 queryMarginSeconds = 86400;
// A calendar whose process ended is opened anew after this, once for all that ended
// together; opening it starts the service again.
constexpr int reopenDelayMs = 2000;
// Read of the service's answers at most: sources in the registry (each with a few
// interfaces and properties), and objects in one list.
constexpr qsizetype maxSources = 1 << 18;
constexpr qsizetype maxInterfaces = 64;
constexpr qsizetype maxProperties = 256;
constexpr qsizetype maxObjects = 1 << 18;

struct IcalDeleter {
    void operator()(icalcomponent *c) const { icalcomponent_free(c); }
};
using IcalPtr = std::unique_ptr<icalcomponent, IcalDeleter>;

// A key file's groups and keys, in GLib's format; translated keys are left out.
using KeyFile = QHash<QString, QHash<QString, QString>>;

QString unescapeKeyFileValue(QStringView value)
{
    QString out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        if (value[i] != u'\\' || i + 1 == value.size()) {
            out.append(value[i]);
            continue;
        }
        const QChar c = value[++i];
        out.append(c == u's' ? QChar(u' ') : c == u'n' ? QChar(u'\n') : c == u't' ? QChar(u'\t') : c == u'r' ? QChar(u'\r') : c);
    }
    return out;
}

KeyFile parseKeyFile(const QString &text)
{
    KeyFile out;
    QString group;
    for (QStringView line : QStringView(text).split(u'\n')) {
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith(u'#'))
            continue;
        if (line.startsWith(u'[') && line.endsWith(u']')) {
            group = line.mid(1, line.size() - 2).toString();
            out[group];
            continue;
        }
        const qsizetype equals = line.indexOf(u'=');
        if (group.isEmpty() || equals <= 0)
            continue;
        const QStringView key = line.left(equals).trimmed();
        if (!key.contains(u'['))
            out[group].insert(key.toString(), unescapeKeyFileValue(line.mid(equals + 1).trimmed()));
    }
    return out;
}

struct Source {
    QString parent;
    bool enabled = true;
    bool calendar = false;
    QString colour;
};

// One calendar to read: its source's uid and colour.
struct Wanted {
    QString uid;
    QString colour;
    bool operator==(const Wanted &) const = default;
};

// The enabled calendars among the sources: a source with a calendar whose own switch and
// every ancestor's are on (a loop of parents counts as the top). Each source's answer is
// worked out once, so a long chain of parents costs its length, not its square.
std::vector<Wanted> enabledCalendars(const QHash<QString, Source> &sources)
{
    QHash<QString, bool> enabled;
    enabled.reserve(sources.size());
    std::vector<QString> chain;
    QHash<QString, qsizetype> onChain;
    for (auto it = sources.cbegin(); it != sources.cend(); ++it) {
        if (enabled.contains(it.key()))
            continue;
        // Up the parents until one already known, one missing, or one met on this walk.
        chain.clear();
        onChain.clear();
        bool above = true;
        qsizetype loopFrom = -1;
        for (QString uid = it.key();;) {
            if (const auto known = enabled.constFind(uid); known != enabled.cend()) {
                above = *known;
                break;
            }
            const auto source = sources.constFind(uid);
            if (source == sources.cend())
                break;
            if (const auto met = onChain.constFind(uid); met != onChain.cend()) {
                loopFrom = *met;
                break;
            }
            onChain.insert(uid, qsizetype(chain.size()));
            chain.push_back(uid);
            uid = source->parent;
            if (uid.isEmpty())
                break;
        }
        qsizetype end = qsizetype(chain.size());
        if (loopFrom >= 0) {
            // Each source of a loop has the whole loop above it.
            bool all = true;
            for (qsizetype i = loopFrom; i < end; ++i)
                all = all && sources.value(chain[std::size_t(i)]).enabled;
            for (qsizetype i = loopFrom; i < end; ++i)
                enabled.insert(chain[std::size_t(i)], all);
            above = all;
            end = loopFrom;
        }
        for (qsizetype i = end - 1; i >= 0; --i) {
            above = above && sources.value(chain[std::size_t(i)]).enabled;
            enabled.insert(chain[std::size_t(i)], above);
        }
    }
    std::vector<Wanted> out;
    for (auto it = sources.cbegin(); it != sources.cend(); ++it) {
        if (it->calendar && enabled.value(it.key()))
            out.push_back({it.key(), it->colour});
    }
    std::sort(out.begin(), out.end(), [](const Wanted &a, const Wanted &b) { return a.uid < b.uid; });
    return out;
}

// The enabled calendars of the registry's answer to GetManagedObjects (a{oa{sa{sv}}}).
std::vector<Wanted> enabledCalendars(const QDBusMessage &reply)
{
    QHash<QString, Source> sources;
    static const QStringList wanted{QStringLiteral("UID"), QStringLiteral("Data")};
    const auto objects = DBusValue::first(reply, u"a{oa{sa{sv}}}", "the calendar registry's sources")
                             .entries(u"a{oa{sa{sv}}}", maxSources);
    for (const auto &object : objects.value_or(QList<std::pair<DBusValue, DBusValue>>())) {
        const auto interfaces = object.second.entries(u"a{sa{sv}}", maxInterfaces);
        for (const auto &[interface, values] : interfaces.value_or(QList<std::pair<DBusValue, DBusValue>>())) {
            if (interface.text() != sourceInterface)
                continue;
            const auto properties = values.properties(maxProperties, wanted).value_or(QHash<QString, DBusValue>());
            const QString uid = properties.value(QStringLiteral("UID")).text().value_or(QString());
            const KeyFile data = parseKeyFile(properties.value(QStringLiteral("Data")).text().value_or(QString()));
            const QHash<QString, QString> common = data.value(QStringLiteral("Data Source"));
            Source source;
            source.parent = common.value(QStringLiteral("Parent"));
            source.enabled = common.value(QStringLiteral("Enabled"), QStringLiteral("true")) == QStringLiteral("true");
            source.calendar = data.contains(QStringLiteral("Calendar"));
            source.colour = data.value(QStringLiteral("Calendar")).value(QStringLiteral("Color"));
            if (!uid.isEmpty())
                sources.insert(uid, source);
        }
    }
    return enabledCalendars(sources);
}

QDBusMessage calendarCall(const QString &bus, const QString &path, const QString &method)
{
    return QDBusMessage::createMethodCall(bus, path, calendarInterface, method);
}

// The VEVENTs of one object as the service gives it: a VEVENT, or a VCALENDAR holding an
// event with its moved occurrences.
void takeEvents(const QString &text, std::vector<IcalPtr> &out)
{
    IcalPtr root(icalparser_parse_string(text.toUtf8().constData()));
    if (!root)
        return;
    if (icalcomponent_isa(root.get()) == ICAL_VEVENT_COMPONENT) {
        out.push_back(std::move(root));
        return;
    }
    while (icalcomponent *e = icalcomponent_get_first_component(root.get(), ICAL_VEVENT_COMPONENT)) {
        icalcomponent_remove_component(root.get(), e);
        out.emplace_back(e);
    }
}

QString uidOf(icalcomponent *event)
{
    const char *uid = icalcomponent_get_uid(event);
    return uid ? QString::fromUtf8(uid) : QString();
}

bool isRecurringMaster(icalcomponent *event)
{
    return !icalcomponent_get_first_property(event, ICAL_RECURRENCEID_PROPERTY)
           && (icalcomponent_get_first_property(event, ICAL_RRULE_PROPERTY)
               || icalcomponent_get_first_property(event, ICAL_RDATE_PROPERTY));
}

QSet<QByteArray> tzidsOf(const std::vector<IcalPtr> &events)
{
    QSet<QByteArray> out;
    for (const IcalPtr &e : events) {
        for (icalproperty *p = icalcomponent_get_first_property(e.get(), ICAL_ANY_PROPERTY); p;
             p = icalcomponent_get_next_property(e.get(), ICAL_ANY_PROPERTY)) {
            if (icalparameter *tz = icalproperty_get_first_parameter(p, ICAL_TZID_PARAMETER))
                if (const char *tzid = icalparameter_get_tzid(tz))
                    out.insert(QByteArray(tzid));
        }
    }
    return out;
}

QString serviceTime(qint64 seconds)
{
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
}

// An occurrence overlaps [from, to] as the service counts it.
QList<CalendarEvent> within(const std::vector<Occurrence> &occurrences, qint64 from, qint64 to)
{
    QList<CalendarEvent> out;
    for (const Occurrence &o : occurrences) {
        if (overlaps(o, from, to))
            out.append(o.event);
    }
    return out;
}

// The last read, until the calendars change. Written on the service's thread, read from
// any.
struct ReadCache {
    std::mutex mutex;
    bool valid = false;
    quint64 generation = 0;
    qint64 from = 0;
    qint64 to = 0;
    std::vector<Occurrence> occurrences;
};

// Everything that talks to the service runs on this object's thread, and never waits
// for it: every call is asynchronous, so a slow or absent service holds nothing up and
// what is under way is simply dropped at the end.
class CalendarBus final : public QObject {
public:
    CalendarBus(ReadCache &cache, std::function<void(quint64)> notify)
        : m_cache(cache)
        , m_notify(std::move(notify))
    {
        m_reopen->setSingleShot(true);
        m_reopen->setInterval(reopenDelayMs);
        connect(m_reopen, &QTimer::timeout, this, [this] {
            if (!m_opened.empty())
                openCalendars(std::vector<Wanted>(m_opened));
        });
    }

    void open(quint64 g, std::function<void(bool)> done)
    {
        closeAll();
        m_generation = g;
        const quint64 registryRound = ++m_registryRound;
        call(QDBusMessage::createMethodCall(registryService, registryPath, QStringLiteral("org.freedesktop.DBus.ObjectManager"),
                                            QStringLiteral("GetManagedObjects")),
             [this, registryRound, done = std::move(done)](const QDBusMessage &reply) mutable {
                 if (registryRound != m_registryRound) {
                     done(false);
                     return;
                 }
                 if (reply.type() != QDBusMessage::ReplyMessage) {
                     done(false);
                     return;
                 }
                 followRegistry();
                 m_waiting.push_back(std::move(done));
                 openCalendars(enabledCalendars(reply));
             });
    }

    void events(qint64 from, qint64 to, std::function<void(QList<CalendarEvent>)> done)
    {
        // While calendars connect, a read waits for the round to end.
        if (m_roundPending > 0) {
            m_deferred.push_back([this, from, to, done = std::move(done)]() mutable { events(from, to, std::move(done)); });
            return;
        }
        auto read = std::make_shared<Read>();
        read->from = from;
        read->to = to;
        read->until = to + readAheadSeconds;
        read->completeUntil = QDateTime::fromSecsSinceEpoch(read->until);
        read->round = m_round;
        read->changes = m_changes;
        read->done = std::move(done);
        read->pending = int(m_calendars.size());
        if (read->pending == 0) {
            finish(read);
            return;
        }
        for (std::size_t i = 0; i < m_calendars.size(); ++i)
            readCalendar(read, i);
    }

    void closeAll()
    {
        m_reopen->stop();
        ++m_registryRound;
        closeCalendars();
        answerWaiting();
        runDeferred();
        delete m_registryRelay;
        m_registryRelay = nullptr;
    }

private:
    struct Calendar {
        Wanted source;
        QString bus;
        QString path;
        QString view; // empty when the service gave none
        DbusSignalRelay *viewRelay = nullptr;
        // The zones its events name, as the service gave them, by TZID.
        QHash<QByteArray, QString> zones;
    };

    struct Read {
        qint64 from = 0;
        qint64 to = 0;
        qint64 until = 0;
        QDateTime completeUntil;
        quint64 round = 0;
        quint64 changes = 0;
        int pending = 0;
        bool failed = false;
        std::vector<Occurrence> found;
        std::function<void(QList<CalendarEvent>)> done;
    };

    // One calendar's part of a read: its events, then the whole of each recurring one
    // (moved occurrences are objects of their own the window may not take in), then the
    // zones they name.
    struct CalendarRead {
        std::shared_ptr<Read> read;
        std::size_t index = 0;
        std::vector<IcalPtr> events;
        int pending = 0;
    };

    template<typename Then>
    void call(const QDBusMessage &message, Then then)
    {
        auto *watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(message), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [watcher, then = std::move(then)]() mutable {
            watcher->deleteLater();
            then(watcher->reply());
        });
    }

    void send(const QDBusMessage &message) { QDBusConnection::sessionBus().send(message); }

    void forget()
    {
        ++m_changes;
        const std::lock_guard lock(m_cache.mutex);
        m_cache.valid = false;
        m_cache.occurrences.clear();
    }

    void changed()
    {
        forget();
        m_notify(m_generation);
    }

    // New, removed, switched or recoloured calendars: the registry is read again and the
    // calendars opened anew when the list changed.
    void followRegistry()
    {
        if (m_registryRelay)
            return;
        m_registryRelay = new DbusSignalRelay([this](const QDBusMessage &) { reloadRegistry(); }, this);
        QDBusConnection bus = QDBusConnection::sessionBus();
        const QString objectManager = QStringLiteral("org.freedesktop.DBus.ObjectManager");
        for (const QString &signal : {QStringLiteral("InterfacesAdded"), QStringLiteral("InterfacesRemoved")})
            bus.connect(registryService, registryPath, objectManager, signal, m_registryRelay, SLOT(receive(QDBusMessage)));
        bus.connect(registryService, QString(), QStringLiteral("org.freedesktop.DBus.Properties"),
                    QStringLiteral("PropertiesChanged"), m_registryRelay, SLOT(receive(QDBusMessage)));
    }

    void reloadRegistry()
    {
        if (m_reloading) {
            m_reloadAgain = true;
            return;
        }
        m_reloading = true;
        const quint64 registryRound = m_registryRound;
        call(QDBusMessage::createMethodCall(registryService, registryPath, QStringLiteral("org.freedesktop.DBus.ObjectManager"),
                                            QStringLiteral("GetManagedObjects")),
             [this, registryRound](const QDBusMessage &reply) {
                 m_reloading = false;
                 if (registryRound != m_registryRound)
                     return;
                 if (reply.type() == QDBusMessage::ReplyMessage) {
                     std::vector<Wanted> wanted = enabledCalendars(reply);
                     // `changed` follows when the calendars have connected again.
                     if (wanted != m_opened)
                         openCalendars(std::move(wanted));
                 }
                 if (std::exchange(m_reloadAgain, false))
                     reloadRegistry();
             });
    }

    void closeCalendars()
    {
        forget();
        ++m_round;
        m_roundPending = 0;
        m_opened.clear();
        for (Calendar &c : m_calendars) {
            delete c.viewRelay;
            if (!c.view.isEmpty())
                send(QDBusMessage::createMethodCall(c.bus, c.view, viewInterface, QStringLiteral("Dispose")));
            send(calendarCall(c.bus, c.path, QStringLiteral("Close")));
        }
        m_calendars.clear();
        delete std::exchange(m_processes, nullptr);
    }

    void runDeferred()
    {
        for (auto &read : std::exchange(m_deferred, {}))
            read();
    }

    void answerWaiting()
    {
        const bool readable = !m_calendars.empty();
        for (auto &done : std::exchange(m_waiting, {}))
            done(readable);
    }

    // Calendars connect in parallel; the round ends when each has opened or failed.
    void openCalendars(std::vector<Wanted> wanted)
    {
        closeCalendars();
        m_opened = std::move(wanted);
        for (const Wanted &source : m_opened) {
            ++m_roundPending;
            connectCalendar(source);
        }
        if (m_roundPending == 0)
            roundDone();
    }

    void connectCalendar(const Wanted &source)
    {
        const quint64 round = m_round;
        QDBusMessage open = QDBusMessage::createMethodCall(factoryService, factoryPath, factoryInterface, QStringLiteral("OpenCalendar"));
        open << source.uid;
        call(open, [this, round, source](const QDBusMessage &reply) {
            if (round != m_round)
                return;
            const auto args = DBusValue::arguments(reply, u"ss", "the calendar factory's OpenCalendar");
            if (!args) {
                connectDone();
                return;
            }
            auto calendar = std::make_shared<Calendar>();
            calendar->source = source;
            calendar->path = *args->at(0).text();
            calendar->bus = *args->at(1).text();
            call(calendarCall(calendar->bus, calendar->path, QStringLiteral("Open")), [this, round, calendar](const QDBusMessage &opened) {
                if (round != m_round || opened.type() != QDBusMessage::ReplyMessage) {
                    send(calendarCall(calendar->bus, calendar->path, QStringLiteral("Close")));
                    if (round == m_round)
                        connectDone();
                    return;
                }
                watchCalendar(round, calendar);
            });
        });
    }

    // A live view of every event of the calendar, telling of additions, changes and
    // removals only (not what is there at its start).
    void watchCalendar(quint64 round, std::shared_ptr<Calendar> calendar)
    {
        QDBusMessage getView = calendarCall(calendar->bus, calendar->path, QStringLiteral("GetView"));
        getView << QStringLiteral("#t");
        call(getView, [this, round, calendar](const QDBusMessage &reply) {
            if (round != m_round) {
                send(calendarCall(calendar->bus, calendar->path, QStringLiteral("Close")));
                return;
            }
            const QString view =
                DBusValue::first(reply, u"o", "a calendar's GetView").objectPath().value_or(QString());
            if (view.isEmpty()) {
                addCalendar(std::move(*calendar));
                return;
            }
            calendar->view = view;
            calendar->viewRelay = new DbusSignalRelay([this](const QDBusMessage &) { changed(); }, this);
            QDBusConnection bus = QDBusConnection::sessionBus();
            for (const QString &signal : {QStringLiteral("ObjectsAdded"), QStringLiteral("ObjectsModified"), QStringLiteral("ObjectsRemoved")})
                bus.connect(QString(), view, viewInterface, signal, calendar->viewRelay, SLOT(receive(QDBusMessage)));
            QDBusMessage flags = QDBusMessage::createMethodCall(calendar->bus, view, viewInterface, QStringLiteral("SetFlags"));
            flags << 0u;
            send(flags);
            call(QDBusMessage::createMethodCall(calendar->bus, view, viewInterface, QStringLiteral("Start")),
                 [this, round, calendar](const QDBusMessage &started) {
                     if (round != m_round) {
                         delete calendar->viewRelay;
                         send(QDBusMessage::createMethodCall(calendar->bus, calendar->view, viewInterface, QStringLiteral("Dispose")));
                         send(calendarCall(calendar->bus, calendar->path, QStringLiteral("Close")));
                         return;
                     }
                     if (started.type() != QDBusMessage::ReplyMessage) {
                         delete std::exchange(calendar->viewRelay, nullptr);
                         send(QDBusMessage::createMethodCall(calendar->bus, calendar->view, viewInterface, QStringLiteral("Dispose")));
                         calendar->view.clear();
                     }
                     addCalendar(std::move(*calendar));
                 });
        });
    }

    void addCalendar(Calendar calendar)
    {
        watchProcess(calendar.bus);
        m_calendars.push_back(std::move(calendar));
        connectDone();
    }

    // Each calendar is served by a process of the service's own: when it ends (a crash,
    // the service restarted), its calendars would stay silent and unreadable until Velta
    // restarted, so they are opened again.
    void watchProcess(const QString &name)
    {
        if (!m_processes) {
            m_processes = new QDBusServiceWatcher(this);
            m_processes->setConnection(QDBusConnection::sessionBus());
            m_processes->setWatchMode(QDBusServiceWatcher::WatchForUnregistration);
            connect(m_processes, &QDBusServiceWatcher::serviceUnregistered, this, [this] {
                if (!m_reopen->isActive())
                    m_reopen->start();
            });
        }
        if (!m_processes->watchedServices().contains(name))
            m_processes->addWatchedService(name);
    }

    void connectDone()
    {
        if (--m_roundPending == 0)
            roundDone();
    }

    // Every calendar of the round has connected or failed: what was read before is
    // outdated. An open waiting for the round reads anew on its answer; a round of the
    // registry's changes tells so.
    void roundDone()
    {
        if (m_waiting.empty())
            changed();
        else
            forget();
        answerWaiting();
        runDeferred();
    }

    void readCalendar(const std::shared_ptr<Read> &read, std::size_t index)
    {
        const Calendar &c = m_calendars[index];
        QDBusMessage list = calendarCall(c.bus, c.path, QStringLiteral("GetObjectList"));
        list << QStringLiteral("(occur-in-time-range? (make-time \"%1\") (make-time \"%2\"))")
                    .arg(serviceTime(read->from - queryMarginSeconds), serviceTime(read->until + queryMarginSeconds));
        call(list, [this, read, index](const QDBusMessage &reply) {
            if (read->round != m_round)
                return calendarDone(read);
            if (reply.type() != QDBusMessage::ReplyMessage) {
                read->failed = true;
                return calendarDone(read);
            }
            auto part = std::make_shared<CalendarRead>();
            part->read = read;
            part->index = index;
            const auto objects = DBusValue::first(reply, u"as", "a calendar's GetObjectList").texts(maxObjects);
            if (!objects) {
                read->failed = true;
                return calendarDone(read);
            }
            for (const QString &object : *objects)
                takeEvents(object, part->events);
            QSet<QString> recurring;
            for (const IcalPtr &e : part->events)
                if (isRecurringMaster(e.get()))
                    recurring.insert(uidOf(e.get()));
            part->pending = int(recurring.size());
            if (part->pending == 0)
                return readZones(part);
            for (const QString &uid : recurring)
                readWholeEvent(part, uid);
        });
    }

    void readWholeEvent(const std::shared_ptr<CalendarRead> &part, const QString &uid)
    {
        const Calendar &c = m_calendars[part->index];
        QDBusMessage get = calendarCall(c.bus, c.path, QStringLiteral("GetObject"));
        get << uid << QString();
        call(get, [this, part, uid](const QDBusMessage &reply) {
            if (reply.type() == QDBusMessage::ReplyMessage) {
                std::vector<IcalPtr> whole;
                takeEvents(DBusValue::first(reply, u"s", "a calendar's GetObject").text().value_or(QString()), whole);
                if (!whole.empty()) {
                    std::erase_if(part->events, [&](const IcalPtr &e) { return uidOf(e.get()) == uid; });
                    std::move(whole.begin(), whole.end(), std::back_inserter(part->events));
                }
            } else {
                part->read->failed = true;
            }
            if (--part->pending == 0)
                readZones(part);
        });
    }

    // The zones the events name that the calendar has not given yet: a TZID may be one
    // of the calendar's own, known only to it.
    void readZones(const std::shared_ptr<CalendarRead> &part)
    {
        if (part->read->round != m_round)
            return calendarDone(part->read);
        Calendar &c = m_calendars[part->index];
        QList<QByteArray> missing;
        for (const QByteArray &tzid : tzidsOf(part->events))
            if (!c.zones.contains(tzid))
                missing.append(tzid);
        part->pending = int(missing.size());
        if (part->pending == 0)
            return expand(part);
        for (const QByteArray &tzid : missing) {
            QDBusMessage get = calendarCall(c.bus, c.path, QStringLiteral("GetTimezone"));
            get << QString::fromUtf8(tzid);
            call(get, [this, part, tzid](const QDBusMessage &reply) {
                // One the service does not know is left to the zone database.
                const std::optional<QString> zone = DBusValue::first(reply, u"s", "a calendar's GetTimezone").text();
                if (part->read->round == m_round && zone)
                    m_calendars[part->index].zones.insert(tzid, *zone);
                if (--part->pending == 0)
                    expand(part);
            });
        }
    }

    void expand(const std::shared_ptr<CalendarRead> &part)
    {
        Read &read = *part->read;
        if (read.round != m_round)
            return calendarDone(part->read);
        const Calendar &c = m_calendars[part->index];
        IcalPtr calendar(icalcomponent_new(ICAL_VCALENDAR_COMPONENT));
        for (const QString &zone : c.zones) {
            if (icalcomponent *vtimezone = icalparser_parse_string(zone.toUtf8().constData())) {
                if (icalcomponent_isa(vtimezone) == ICAL_VTIMEZONE_COMPONENT)
                    icalcomponent_add_component(calendar.get(), vtimezone);
                else
                    icalcomponent_free(vtimezone);
            }
        }
        for (IcalPtr &e : part->events)
            icalcomponent_add_component(calendar.get(), e.release());
        part->events.clear();
        const QColor colour = c.source.colour.isEmpty() ? QColor() : QColor::fromString(c.source.colour);
        expandEvents(calendar.get(), colour, QDateTime::fromSecsSinceEpoch(read.from),
                     QDateTime::fromSecsSinceEpoch(read.until), WindowMatch::overlapping, read.found, &read.completeUntil);
        calendarDone(part->read);
    }

    void calendarDone(const std::shared_ptr<Read> &read)
    {
        if (--read->pending == 0)
            finish(read);
    }

    void finish(const std::shared_ptr<Read> &read)
    {
        // The calendars were opened anew meanwhile: the read starts again on them.
        if (read->round != m_round)
            return events(read->from, read->to, std::move(read->done));
        const bool current = read->changes == m_changes;
        // A calendar without a live view never says it changed, and one that failed to
        // answer must be asked again: the next read goes to the service.
        const bool allWatched = std::all_of(m_calendars.begin(), m_calendars.end(),
                                            [](const Calendar &c) { return !c.view.isEmpty(); });
        if (current && allWatched && !read->failed) {
            const std::lock_guard lock(m_cache.mutex);
            m_cache.valid = true;
            m_cache.generation = m_generation;
            m_cache.from = read->from;
            // A rule cut short is whole only up to where it was cut.
            m_cache.to = std::min(read->until, read->completeUntil.toSecsSinceEpoch());
            m_cache.occurrences = read->found;
        }
        // A change seen meanwhile is told to the reader, who reads again.
        read->done(within(read->found, read->from, read->to));
    }

    ReadCache &m_cache;
    std::function<void(quint64)> m_notify;
    quint64 m_generation = 0; // of the open that made the calendars
    quint64 m_registryRound = 0; // moves on at each open and close
    quint64 m_round = 0;         // moves on each time the calendars are closed
    quint64 m_changes = 0;       // moves on at each change the cache must not outlive
    int m_roundPending = 0;
    bool m_reloading = false;
    bool m_reloadAgain = false;
    std::vector<Wanted> m_opened;
    std::vector<Calendar> m_calendars;
    std::vector<std::function<void(bool)>> m_waiting; // opens answered when the round ends
    std::vector<std::function<void()>> m_deferred;    // reads asked for while calendars connected
    DbusSignalRelay *m_registryRelay = nullptr;
    QDBusServiceWatcher *m_processes = nullptr; // the processes serving the open calendars
    QTimer *m_reopen = new QTimer(this); // moves to the service's thread with this
};

// The desktop's calendar service over its own bus interfaces, on a thread of its own.
class EdsCalendarService final : public CalendarService {
public:
    explicit EdsCalendarService(std::function<void(quint64)> changed)
        : m_bus(new CalendarBus(m_cache, std::move(changed)))
    {
        m_thread.setObjectName(QStringLiteral("velta-calendar"));
        m_bus->moveToThread(&m_thread);
        m_thread.start();
    }

    ~EdsCalendarService() override
    {
        // What is under way is dropped with its watchers; only the closing messages go out.
        QMetaObject::invokeMethod(
            m_bus,
            [bus = m_bus] {
                bus->closeAll();
                QThread::currentThread()->quit();
            },
            Qt::QueuedConnection);
        m_thread.wait();
        delete m_bus;
    }

    void open(quint64 g, std::function<void(bool)> done) override
    {
        post([bus = m_bus, g, done = std::move(done)]() mutable { bus->open(g, std::move(done)); });
    }
    void events(std::time_t from, std::time_t to, std::function<void(QList<CalendarEvent>)> done) override
    {
        post([bus = m_bus, from, to, done = std::move(done)]() mutable { bus->events(qint64(from), qint64(to), std::move(done)); });
    }
    void close() override
    {
        post([bus = m_bus] { bus->closeAll(); });
    }
    std::optional<QList<CalendarEvent>> cached(quint64 g, std::time_t from, std::time_t to) override
    {
        const std::lock_guard lock(m_cache.mutex);
        if (!m_cache.valid || m_cache.generation != g || qint64(from) < m_cache.from || qint64(to) > m_cache.to)
            return std::nullopt;
        return within(m_cache.occurrences, qint64(from), qint64(to));
    }

private:
    template<typename Job>
    void post(Job job)
    {
        QMetaObject::invokeMethod(m_bus, std::move(job), Qt::QueuedConnection);
    }

    ReadCache m_cache;
    QThread m_thread;
    CalendarBus *m_bus;
};

} // namespace

std::unique_ptr<CalendarService> CalendarPlugin::calendarService(std::function<void(quint64)> changed)
{
    return std::make_unique<EdsCalendarService>(std::move(changed));
}

} // namespace velta
