#pragma once

#include <QObject>
#include <QString>

#include <memory>

namespace velta {

// Tells when the entries of one folder change: an item created, deleted or moved in or
// out, and, when asked for, a file in it written and closed. Changes that arrive
// together give one `changed`. The folder itself going away also counts as a change;
// the watch then ends. Main thread only.
class FolderWatcher : public QObject {
    Q_OBJECT
public:
    enum class Watch { entries, entriesAndWrites };

    explicit FolderWatcher(QObject *parent = nullptr);
    ~FolderWatcher() override;

    // Starts watching `path`, replacing an earlier watch; false when the folder cannot
    // be watched (missing, not a folder, no watch left).
    bool watch(const QString &path, Watch what = Watch::entries);
    void stop();
    bool isWatching() const;

Q_SIGNALS:
    void changed();

private:
    struct Backend;
    void onReadable();

    std::unique_ptr<Backend> m_backend;
};

} // namespace velta
