#pragma once

#include "platform/defaults.h"

#include <QVariantMap>

#include <memory>

class QTimer;

namespace velta {

// Defaults kept in one JSON file, read once at construction. Bools, numbers and texts
// are plain JSON; data, dictionaries and non-finite numbers are tagged objects so that
// every kind reads back as the kind that was stored.
//
// Changes are coalesced: the first change of a burst waits `saveDelay` for the rest,
// then the whole table is written durably (every write checked, synced, then renamed
// over the file) on a worker thread, so a dragged slider is a few writes and the main
// thread never waits on the disk. flush() writes at once; the destructor, flushAll()
// (at quit and on SIGTERM) and a new instance over the same file flush what is
// pending, so nothing is lost and a reader in this process sees every value set.
//
// A save that fails (a full disk) leaves the file as it was and the change pending: it
// is tried again after a short wait (longer each time), at the next change and at quit,
// and SaveProblems tells the settings window until one lands.
class JsonFileDefaults final : public Defaults {
public:
    static constexpr int saveDelayMs = 300;
    // A settings file larger than this is not read but set aside.
    static constexpr qint64 maxFileBytes = 32 * 1024 * 1024;
    static constexpr int firstRetryDelayMs = 5000;
    static constexpr int maxRetryDelayMs = 60000;

    explicit JsonFileDefaults(QString filePath);
    ~JsonFileDefaults() override;
    JsonFileDefaults(const JsonFileDefaults &) = delete;
    JsonFileDefaults &operator=(const JsonFileDefaults &) = delete;

    // The file of the standard domain: $XDG_CONFIG_HOME/velta/defaults.json.
    static QString standardFilePath();
    QString filePath() const { return m_filePath; }

    void flush();
    // True while a change has not reached the file (waiting to be written, or failed).
    bool hasPendingChanges() const;
    // Flushes every instance of the process.
    static void flushAll();

protected:
    QVariant storedValue(const QString &key) const override;
    void store(const QString &key, const QVariant &value) override;

private:
    struct Writer;
    void load();
    bool setAside(const QString &why, bool othersKept);
    QByteArray encoded() const;
    void scheduleSave();
    void submitPending();
    void saveFinished(int error);

    QString m_filePath;
    QVariantMap m_values;
    bool m_dirty = false;
    std::unique_ptr<QTimer> m_saveTimer;
    std::unique_ptr<QTimer> m_retryTimer;
    int m_retryDelayMs = firstRetryDelayMs;
    std::shared_ptr<Writer> m_writer;
    // Receives the writer's outcomes on the main thread; declared last, so it goes first.
    std::unique_ptr<QObject> m_context;
};

} // namespace velta
