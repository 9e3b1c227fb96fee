#pragma once

#include <QObject>
#include <QString>

#include <memory>

namespace velta {

// Tells when the entries of one folder change: an item created, deleted or moved in or
// out, and, when asked for, a file in it written and closed. Changes that arrive
// together give one `changed`. The folder itself going away also counts as a change;
// the watch then ends, unless its return is followed: then the nearest existing folder
// above it is watched until it is there again (made again, made for the first time, or
// a link to a folder put in its place), which counts as a change too. Main thread only.
class FolderWatcher : public QObject {
    Q_OBJECT
public:
    enum class Watch { entries, entriesAndWrites };
    enum class Return { ignore, follow };

    explicit FolderWatcher(QObject *parent = nullptr);
    ~FolderWatcher() override;

    // Starts watching `path`, replacing an earlier watch; false when the folder cannot
    // be watched (missing, not a folder, no watch left; when its return is followed,
    // only when no folder above it can be watched either).
    bool watch(const QString &path, Watch what = Watch::entries, Return follow = Return::ignore);
    void stop();
    bool isWatching() const;
    // Whether the folder itself is watched now (not only a folder above it).
    bool isFolderWatched() const;

Q_SIGNALS:
    void changed();

private:
    struct Backend;
    void onReadable();

    std::unique_ptr<Backend> m_backend;
};

} // namespace velta
