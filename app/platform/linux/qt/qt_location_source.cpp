/*
 * Answers one-shot position requests through a plugin loaded at the first request. The load runs
 * on a pool worker, which queues its result to the application's thread; there the finder is made
 * and asked. The finder, the deadline and a missing plugin can each end a request, and m_pending
 * lets only the first of them through.
 */
#include "platform/linux/qt/qt_location_source.h"

#include "platform/linux/loaders/location_libraries.h"
#include "platform/platform.h"
#include "platform/io_pool.h"

#include <QCoreApplication>
#include <QPointer>

namespace velta {

LocationLibraries *LocationLibraries::load()
{
    return qobject_cast<LocationLibraries *>(Platform::featurePlugin(QStringLiteral("location")));
}

QtLocationSource::QtLocationSource(QString nmeaFile, QObject *parent)
    : LocationSource(parent)
    , m_nmeaFile(std::move(nmeaFile))
{
    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this, [this] { fail(Failure::unavailable); });
}

QtLocationSource::~QtLocationSource() = default;

void QtLocationSource::requestLocation(int timeoutMs)
{
    m_pending = true;
    // The extra second lets the finder's own timeout answer first: 10000 ms gives a deadline of
    // 11000. Loading time counts against the deadline too, and a new request restarts it.
    m_deadline.start(timeoutMs + 1000);
    if (m_plugin == Plugin::loaded)
        return ask(timeoutMs);
    if (m_plugin == Plugin::loading)
        return;
    m_plugin = Plugin::loading;
    IoPool::shared().start([self = QPointer(this), timeoutMs] {
        LocationLibraries *libraries = LocationLibraries::load();
        if (QCoreApplication *app = QCoreApplication::instance()) {
            QMetaObject::invokeMethod(
                app,
                [self, libraries, timeoutMs] {
                    if (!self)
                        return;
                    self->m_plugin = Plugin::loaded;
                    if (libraries) {
                        LocationLibraries::Callbacks callbacks;
                        callbacks.located = [self](double latitude, double longitude) {
                            if (!self || !self->m_pending)
                                return;
                            self->finish();
                            Q_EMIT self->located(latitude, longitude);
                        };
                        callbacks.failed = [self](bool denied) {
                            if (self)
                                self->fail(denied ? Failure::denied : Failure::unavailable);
                        };
                        self->m_finder = libraries->positionFinder(self->m_nmeaFile, std::move(callbacks));
                    } else {
                        self->m_missing = true;
                    }
                    // The deadline may have ended the request during the load. The finder is then
                    // kept for the next one.
                    if (self->m_pending)
                        self->ask(timeoutMs);
                },
                Qt::QueuedConnection);
        }
    });
}

void QtLocationSource::ask(int timeoutMs)
{
    if (m_finder) {
        m_finder->request(timeoutMs);
        return;
    }
    QMetaObject::invokeMethod(this, [this] { fail(m_missing ? Failure::missing : Failure::unavailable); }, Qt::QueuedConnection);
}

void QtLocationSource::fail(Failure failure)
{
    if (!m_pending)
        return;
    // The state is cleared before the signal, so a slot may call requestLocation() again without
    // its new request being wiped.
    finish();
    Q_EMIT failed(failure);
}

void QtLocationSource::finish()
{
    m_pending = false;
    m_deadline.stop();
}

} // namespace velta
