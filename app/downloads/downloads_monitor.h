#pragma once

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QThreadPool>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

namespace velta {

class FolderWatcher;

struct ActiveDownload {
    QString partialPath; // also the entry's identity
    QString name; // the final file name
    std::optional<double> progress; // 0…1, when the browser records a total
    qint64 bytes = 0;

    bool operator==(const ActiveDownload &) const = default;
};

// The downloads that web browsers are writing into the Downloads folder, found by their
// partial files: "x.crdownload" and "x.part" files, and "x.download" packages whose
// Info.plist records the progress. The folder's entries are watched; while a download
// runs the folder is also re-read every second, because a growing file changes no
// entry. A partial that gives way to its final file is a finished download. The folder
// is read on a thread of the monitor's own; the results and signals come on the main
// thread. Main thread only.
class DownloadsMonitor : public QObject {
    Q_OBJECT
public:
    static constexpr int pollIntervalMs = 1000;

    explicit DownloadsMonitor(QString folder, QObject *parent = nullptr);
    ~DownloadsMonitor() override;

    QString folder() const { return m_folder; }
    QList<ActiveDownload> active() const { return m_active; }
    bool isWatching() const { return m_watcher != nullptr; }
    bool isPolling() const { return m_poll.isActive(); }

    // Watches the folder and reads it once (the list follows shortly); nothing when already watching or when the
    // folder cannot be watched (a later start() tries again).
    void start();
    // Stops watching and polling and clears the list without reporting anything as
    // finished; calls onLiveChange.
    void stop();

    // The running downloads in `folder`, in the order of their names.
    static QList<ActiveDownload> scan(const QString &folder);

    std::function<void()> onLiveChange;
    std::function<void(const QString &)> onFinish;

Q_SIGNALS:
    void activeChanged();

protected:
    QString m_folder;
    QList<ActiveDownload> m_active;

private:
    struct FinalItem {
        bool existed = false;
        qint64 size = 0;
        QDateTime modified;
        QDateTime born;
        bool operator==(const FinalItem &) const = default;
    };
    struct Scan {
        QList<ActiveDownload> found;
        QHash<QString, FinalItem> finals; // by final name
    };
    static FinalItem finalItem(const QString &folder, const QString &name);
    void update();
    void scanned(const Scan &scan, quint64 generation);

    std::unique_ptr<FolderWatcher> m_watcher;
    QTimer m_poll;
    QThreadPool m_pool;
    bool m_scanning = false;
    bool m_rescan = false;
    quint64 m_generation = 0; // a stop() makes the scan under way stale
    // What stood under each running download's final name when it first appeared.
    QHash<QString, FinalItem> m_before;
};

} // namespace velta
