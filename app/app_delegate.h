#pragma once

#include <QObject>

#include <memory>

namespace velta {

class NowPlayingStore;

// Builds what runs for the life of the process once the application has started, and
// owns it. For now: the now-playing store.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    explicit AppDelegate(QObject *parent = nullptr);
    ~AppDelegate() override;

    void applicationDidFinishLaunching();

    NowPlayingStore &store() { return *m_store; }

private:
    std::unique_ptr<NowPlayingStore> m_store;
};

} // namespace velta
