#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace velta {

struct ActiveDownload {
    QString partialPath;
    QString name;
    std::optional<double> progress;
    qint64 bytes = 0;

    bool operator==(const ActiveDownload &) const = default;
};

// Running downloads in the Downloads folder. Not built yet: it watches nothing, so
// nothing is ever active; its own issue fills it in.
class DownloadsMonitor : public QObject {
    Q_OBJECT
public:
    explicit DownloadsMonitor(QString folder, QObject *parent = nullptr) : QObject(parent), m_folder(std::move(folder)) {}

    QString folder() const { return m_folder; }
    QList<ActiveDownload> active() const { return m_active; }
    void start() {}
    void stop() {}

    std::function<void()> onLiveChange;
    std::function<void(const QString &)> onFinish;

protected:
    QString m_folder;
    QList<ActiveDownload> m_active;
};

} // namespace velta
