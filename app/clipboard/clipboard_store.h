#pragma once

#include "clipboard/clip_entry.h"
#include "clipboard/clipboard_vault.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QThreadPool>

#include <functional>
#include <memory>
#include <optional>

namespace velta {

class Defaults;
class Pasteboard;

// The clipboard history: the last 50 texts and images the user copied, newest first,
// within `historyByteLimit`, kept in memory (images only until they are saved) and in the
// folder "clipboard" of the store's directory: one sealed file per entry ("<ID>.entry",
// and an image's bytes in "<ID>.png"), each written once, whole, and never rewritten, so
// a copy costs what that copy weighs and a kill at any moment leaves every earlier entry.
//
// The folder is read once, at the first start(); the single sealed file of earlier
// versions ("clipboard.sealed") is moved into it entry by entry, then removed. Reading,
// sealing and writing run on a disk thread of the store's own, one job after another;
// results come back to the main thread. What is on disk is never replaced by a history
// that failed to load: an entry or old file that does not open with the key or does not
// decode is set aside as "<name>.damaged".
// When the key cannot be had (the secret store is away) the history is marked
// unavailable, nothing is saved, and the load is tried again at the next start or the
// next change. The key is read once and kept for the session; the disk thread never
// waits on an unlock prompt. A key in a locked keyring is asked for once, on the main
// thread without waiting; copies made meanwhile stay in memory and are saved when the key
// comes (the prompt answered, or the keyring unlocked by another program). Quitting waits
// for the disk at most `quitWaitMs`; what could not be sealed by then is lost, with a log
// line. Main thread only.
class ClipboardStore : public QObject {
    Q_OBJECT
public:
    static constexpr int historyLength = 50;
    static constexpr int textLimit = 20000;        // graphemes, after trimming
    static constexpr qsizetype imageLimit = 8000000; // PNG bytes, exclusive
    static constexpr qsizetype textByteLimit = 131072;        // per text, whatever its graphemes
    static constexpr qsizetype historyByteLimit = 64 << 20;   // the whole history
    static constexpr int quitWaitMs = 1500;
    // The single file of earlier versions, read once and moved into the folder.
    static QString fileName() { return QStringLiteral("clipboard.sealed"); }
    static QString folderName() { return QStringLiteral("clipboard"); }
    // Copies that carry any of these types are never recorded.
    static const QSet<QString> &ignoredTypes();

    using FrontmostApplication = std::function<std::optional<QString>()>;

    // Over the platform's defaults, clipboard and secret store.
    ClipboardStore(QString directory, ClipboardVault vault, QObject *parent = nullptr);
    ClipboardStore(QString directory, ClipboardVault vault, Defaults &defaults, Pasteboard &pasteboard,
                   FrontmostApplication frontmost, QObject *parent = nullptr);
    // Waits for the disk thread, so a save in progress is finished.
    ~ClipboardStore() override;

    QString directory() const { return m_directory; }
    QString file() const { return m_file; }
    QString folder() const { return m_folder; }
    const ClipboardVault &vault() const { return m_vault; }

    const QList<ClipEntry> &entries() const { return m_entries; }
    bool paused() const { return m_paused; }
    // Writes "clipboard.paused" on every call; notifies only on a change.
    void setPaused(bool paused);

    enum class History { notLoaded, loading, loaded, unavailable };
    History history() const { return m_history; }
    bool isWatching() const { return bool(m_watch); }

    // Loads the history once and checks the clipboard each time it tells of a new owner;
    // copies made before the call are not captured. Nothing runs between copies.
    void start();
    void stop();
    // Records the clipboard's contents when they changed since the last look.
    void check();
    // Puts the entry's content back on the clipboard (and only that) and records it
    // as a new entry at the top; the write is not captured again. An image at rest is
    // read back on the disk thread first.
    void copy(const ClipEntry &entry);
    // Reads an image entry's PNG bytes, from memory or from its sealed file; for any
    // thread (the page's thumbnails); empty when they cannot be had.
    std::function<QByteArray(const ClipEntry &)> imageReader() const;
    void remove(const ClipEntry &entry);
    // Empties the history and deletes the sealed file; the key stays.
    void clear();
    // Deletes the history's key after the disk thread's jobs before it (on a worker of its
    // own: deleting a locked item may prompt), so no later save seals with the old key;
    // saves wait in memory meanwhile. `done` comes on the main thread unless the store is gone.
    void removeKey(std::function<void(const SecretResult &)> done);

    // Runs the event loop's results of the disk thread until it has nothing left, or
    // until `timeoutMs` passed (-1: no limit); whether it has nothing left.
    bool waitForDisk(int timeoutMs = -1);
    // What quitting does (on aboutToQuit): stops watching, waits for the disk at most
    // quitWaitMs and says in the log what is lost.
    void quit();
    // The key was found in a locked keyring, and what changed since is kept in memory.
    bool waitingForKey() const { return m_keyLocked; }

Q_SIGNALS:
    void entriesChanged();
    void pausedChanged();
    void historyChanged();
    void waitingForKeyChanged();

private:
    struct LoadOutcome;
    struct SaveOutcome;
    void setEntries(QList<ClipEntry> entries);
    void setHistory(History history);
    void load();
    void loaded(const LoadOutcome &outcome, quint64 clearsAtStart);
    void capture(const std::optional<QString> &source);
    void add(ClipEntry entry);
    void save();
    void saved(const SaveOutcome &outcome, quint64 clearsAtStart);
    void put(const ClipEntry &entry, const QByteArray &bytes);
    static QList<ClipEntry> bounded(QList<ClipEntry> entries);
    bool concealed() const;
    template <typename Job> void onDisk(Job job);
    void keyLocked();
    void keyMayHaveCome();

    QString m_directory;
    QString m_file;
    QString m_folder;
    ClipboardVault m_vault;
    Defaults &m_defaults;
    Pasteboard &m_pasteboard;
    FrontmostApplication m_frontmost;
    QList<ClipEntry> m_entries;
    bool m_paused = false;
    QMetaObject::Connection m_watch;
    qint64 m_lastChange = 0;
    History m_history = History::notLoaded;
    quint64 m_clears = 0;

    // The disk thread: one job at a time, in order. One save runs at a time; changes made
    // meanwhile are written by the next, so a burst of changes is written once.
    QThreadPool m_disk;
    int m_jobs = 0;
    QSet<QUuid> m_onDisk; // the entries whose files are written
    bool m_saving = false;
    bool m_saveAgain = false;
    // The key, once read, for the disk thread.
    struct KeyHolder;
    std::shared_ptr<KeyHolder> m_key;
    bool m_keyLocked = false;
    bool m_keyRemoving = false;
    QThreadPool m_keyWorker;
    bool m_unlockAsked = false;
    // What is in memory differs from what was saved.
    bool m_unsaved = false;
    QMetaObject::Connection m_unlockWatch;
};

} // namespace velta
