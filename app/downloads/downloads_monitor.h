#pragma once

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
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
// runs the first ones are measured again every second, because a growing file changes
// no entry. A partial that gives way to its final file is a finished download. The folder
// is followed when it goes and comes back. It is read on Velta's I/O pool; the results and
// signals come on the main thread. Main thread only.
class DownloadsMonitor : public QObject {
    Q_OBJECT
public:
    static constexpr int pollIntervalMs = 1000;
    // Downloads measured again at each poll, from the first: only the first is shown.
    static constexpr int maxMeasuredPerPoll = 8;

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

    // The running downloads in `folder`, in the order of their names; those in `known`
    // (by partial path) are taken from it, not measured again.
    static QList<ActiveDownload> scan(const QString &folder, const QHash<QString, ActiveDownload> &known = {});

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
    void poll();
    void scanned(const Scan &scan, quint64 generation);

    std::unique_ptr<FolderWatcher> m_watcher;
    QTimer m_poll;
    QHash<QString, ActiveDownload> m_activeByPath; // m_active by partial path
    bool m_scanning = false;
    bool m_polling = false;
    bool m_rescan = false;
    quint64 m_generation = 0; // a stop() makes the scan under way stale
    // What stood under each running download's final name when it first appeared.
    QHash<QString, FinalItem> m_before;
};

} // namespace velta
