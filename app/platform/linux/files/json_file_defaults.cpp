#include "platform/linux/files/json_file_defaults.h"

#include "platform/linux/files/defaults_json.h"

#include "platform/durable_file.h"
#include "platform/log.h"
#include "platform/save_problems.h"
#include "platform/io_pool.h"
#include "platform/outside_file.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace velta {

namespace {

std::vector<JsonFileDefaults *> &liveInstances()
{
    static std::vector<JsonFileDefaults *> instances;
    return instances;
}

} // namespace

// Writes the newest snapshot handed to it, one write at a time. A snapshot that arrives
// while a write runs replaces any older one still waiting, so the file only ever moves
// forward and a burst ends in one write of its last state. Each write's outcome goes to
// `done` (on the writer's thread); a failed one leaves the file as it was.
struct JsonFileDefaults::Writer : std::enable_shared_from_this<Writer> {
    using Done = std::function<void(const DurableFile::Result &)>;

    explicit Writer(QString filePath)
        : path(std::move(filePath))
    {
    }

    void submit(QByteArray bytes)
    {
        std::unique_lock lock(mutex);
        pending = std::move(bytes);
        if (busy)
            return;
        busy = true;
        lock.unlock();
        IoPool::shared().start([self = shared_from_this()] { self->drain(); });
    }

    // Writes on the calling thread (or waits for the worker to), returning once the
    // snapshot is on disk or has failed to get there.
    bool submitAndWait(QByteArray bytes)
    {
        std::unique_lock lock(mutex);
        pending = std::move(bytes);
        if (busy) {
            idle.wait(lock, [this] { return !busy; });
            return lastOk;
        }
        busy = true;
        lock.unlock();
        drain();
        lock.lock();
        return lastOk;
    }

    void wait()
    {
        std::unique_lock lock(mutex);
        idle.wait(lock, [this] { return !busy; });
    }

    void setDone(Done callback)
    {
        std::lock_guard lock(mutex);
        done = std::move(callback);
    }

    void drain()
    {
        std::unique_lock lock(mutex);
        while (pending) {
            QByteArray bytes = std::move(*pending);
            pending.reset();
            lock.unlock();
            const DurableFile::Result result = write(bytes);
            lock.lock();
            lastOk = result.ok();
            // Told under the lock, so an owner that clears `done` hears nothing after.
            if (done)
                done(result);
        }
        busy = false;
        idle.notify_all();
    }

    DurableFile::Result write(const QByteArray &bytes) const
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        DurableFile::Result result = DurableFile::write(path, bytes);
        if (!result.ok())
            qCWarning(lcDefaults).noquote() << "cannot save" << path << "-" << result.message
                                            << "- the file keeps its last saved values";
        return result;
    }

    const QString path;
    std::mutex mutex;
    std::condition_variable idle;
    std::optional<QByteArray> pending;
    Done done;
    bool busy = false;
    bool lastOk = true;
};

JsonFileDefaults::JsonFileDefaults(QString filePath)
    : m_filePath(std::move(filePath))
    , m_writer(std::make_shared<Writer>(m_filePath))
{
    // Another instance over this file may still hold values it has not written.
    for (JsonFileDefaults *other : liveInstances()) {
        if (other->m_filePath == m_filePath)
            other->flush();
    }
    liveInstances().push_back(this);
    load();
    if (QCoreApplication::instance()) {
        // The context goes before this object does, taking any outcome still queued with it.
        m_context = std::make_unique<QObject>();
        m_writer->setDone([this, context = m_context.get()](const DurableFile::Result &result) {
            QMetaObject::invokeMethod(context, [this, result] { saveFinished(result.error); }, Qt::QueuedConnection);
        });
    }
}

JsonFileDefaults::~JsonFileDefaults()
{
    auto &instances = liveInstances();
    instances.erase(std::remove(instances.begin(), instances.end(), this), instances.end());
    flush();
    m_writer->setDone({});
    if (m_dirty)
        SaveProblems::shared().clear(m_filePath);
}

void JsonFileDefaults::flush()
{
    if (m_saveTimer)
        m_saveTimer->stop();
    if (m_retryTimer)
        m_retryTimer->stop();
    if (!m_dirty) {
        m_writer->wait();
        return;
    }
    m_dirty = false;
    // A save that fails stays pending: the next change or the next flush tries again.
    if (!m_writer->submitAndWait(encoded()))
        m_dirty = true;
}

bool JsonFileDefaults::hasPendingChanges() const
{
    return m_dirty;
}

void JsonFileDefaults::submitPending()
{
    if (!m_dirty)
        return;
    m_dirty = false;
    m_writer->submit(encoded());
}

void JsonFileDefaults::saveFinished(int error)
{
    if (error == 0) {
        m_retryDelayMs = firstRetryDelayMs;
        SaveProblems::shared().clear(m_filePath);
        return;
    }
    // What failed to land is written again in full: after a short wait, at the next
    // change and at quit, whichever comes first.
    m_dirty = true;
    const bool known = SaveProblems::shared().settingsMessage() == SaveProblems::settingsMessageFor(error);
    SaveProblems::shared().report(m_filePath, error);
    if (!known)
        qCWarning(lcDefaults).noquote() << SaveProblems::settingsMessageFor(error) << m_filePath;
    if (!m_retryTimer) {
        m_retryTimer = std::make_unique<QTimer>();
        m_retryTimer->setSingleShot(true);
        QObject::connect(m_retryTimer.get(), &QTimer::timeout, [this] { submitPending(); });
    }
    if (!m_retryTimer->isActive()) {
        m_retryTimer->start(m_retryDelayMs);
        m_retryDelayMs = std::min(m_retryDelayMs * 2, maxRetryDelayMs);
    }
}

void JsonFileDefaults::flushAll()
{
    for (JsonFileDefaults *instance : liveInstances())
        instance->flush();
}

QString JsonFileDefaults::standardFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/velta/defaults.json");
}

QVariant JsonFileDefaults::storedValue(const QString &key) const
{
    return m_values.value(key);
}

void JsonFileDefaults::store(const QString &key, const QVariant &value)
{
    if (value.isValid())
        m_values.insert(key, value);
    else if (m_values.remove(key) == 0)
        return;
    scheduleSave();
}

void JsonFileDefaults::scheduleSave()
{
    m_dirty = true;
    if (!QCoreApplication::instance()) {
        flush();
        return;
    }
    if (!m_saveTimer) {
        m_saveTimer = std::make_unique<QTimer>();
        m_saveTimer->setSingleShot(true);
        m_saveTimer->setInterval(saveDelayMs);
        QObject::connect(m_saveTimer.get(), &QTimer::timeout, [this] { submitPending(); });
    }
    // Not restarted by later changes: a long drag still writes every few tenths of a second.
    if (!m_saveTimer->isActive())
        m_saveTimer->start();
}

void JsonFileDefaults::load()
{
    // Read at start, on the main thread, because every setting is needed before the first
    // window: the gate opens without blocking, takes only a regular file and at most
    // maxFileBytes, so neither a FIFO nobody writes nor a device can hold the start.
    const OutsideFile file = OutsideFile::read(m_filePath, maxFileBytes);
    if (file.failure == OutsideFile::Failure::missing)
        return;
    if (!file.ok()) {
        // The next save would replace settings nobody could read: they are set aside first.
        setAside(file.error, false);
        return;
    }
    DefaultsJson::Decoded decoded = DefaultsJson::decode(file.bytes);
    if (!decoded.readable) {
        // Keep the damaged file for the user instead of overwriting it with the next save;
        // one set aside at an earlier start stays too.
        setAside(QStringLiteral("damaged: ") + decoded.error, false);
        return;
    }
    m_values = std::move(decoded.values);
    if (decoded.repaired) {
        // The file as it was stays beside, for the person; what was read from it is saved
        // in its place.
        if (setAside(QStringLiteral("bytes that are not UTF-8 were replaced, the other settings kept"), true))
            scheduleSave();
    }
}

bool JsonFileDefaults::setAside(const QString &why, bool othersKept)
{
    const QString aside = DurableFile::asideName(m_filePath, QStringLiteral(".damaged"));
    if (!QFile::rename(m_filePath, aside)) {
        qCWarning(lcDefaults).noquote() << "settings file could not be set aside as" << aside << "-" << why;
        return false;
    }
    qCWarning(lcDefaults).noquote() << "settings file set aside as" << aside << "-" << why;
    SaveProblems::shared().reportSetAside(QFileInfo(aside).fileName(), othersKept);
    return true;
}

QByteArray JsonFileDefaults::encoded() const
{
    return DefaultsJson::encode(m_values);
}

} // namespace velta
