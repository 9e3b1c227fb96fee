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
// kept in memory and in one sealed file ("clipboard.sealed" in the store's folder).
//
// The file is read once, at the first start(). It is read, sealed and written on a disk
// thread of the store's own, one job after another; results come back to the main thread.
// What is on disk is never replaced by a history that failed to load: a missing file
// starts a new history, and a file that does not open with the key or does not decode
// is set aside as "clipboard.sealed.damaged" before a new history starts.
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
    static constexpr int quitWaitMs = 1500;
    static QString fileName() { return QStringLiteral("clipboard.sealed"); }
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
    // as a new entry at the top; the write is not captured again.
    void copy(const ClipEntry &entry);
    void remove(const ClipEntry &entry);
    // Empties the history and deletes the sealed file; the key stays.
    void clear();
    // Deletes the history's key on the disk thread, after the jobs before it, so no later
    // save seals with the old key; `done` comes on the main thread unless the store is gone.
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
    void setEntries(QList<ClipEntry> entries);
    void setHistory(History history);
    void load();
    void loaded(const LoadOutcome &outcome, quint64 clearsAtStart);
    void capture(const std::optional<QString> &source);
    void add(const ClipEntry &entry);
    void save();
    bool concealed() const;
    template <typename Job> void onDisk(Job job);
    void keyLocked();
    void keyMayHaveCome();

    QString m_directory;
    QString m_file;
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

    // The disk thread: one job at a time, in order. The history to save waits in a slot
    // that a newer save replaces, so a burst of changes is written once.
    QThreadPool m_disk;
    struct SaveSlot;
    std::shared_ptr<SaveSlot> m_slot;
    int m_jobs = 0;
    // The key, once read, for the disk thread.
    struct KeyHolder;
    std::shared_ptr<KeyHolder> m_key;
    bool m_keyLocked = false;
    bool m_unlockAsked = false;
    // What is in memory differs from what was saved.
    bool m_unsaved = false;
    QMetaObject::Connection m_unlockWatch;
};

} // namespace velta
