#include "app_delegate.h"

#include "music/now_playing_store.h"
#include "platform/log.h"

namespace velta {

AppDelegate::AppDelegate(QObject *parent)
    : QObject(parent)
    , m_store(std::make_unique<NowPlayingStore>())
{
}

AppDelegate::~AppDelegate() = default;

void AppDelegate::applicationDidFinishLaunching()
{
    // The island will re-evaluate its idle state here; until it exists, the change is logged.
    m_store->onPlaybackChange = [store = m_store.get()] {
        const NowPlayingInfo &info = store->info();
        if (info.title.empty())
            qCInfo(lcApp) << "nothing playing";
        else
            qCInfo(lcApp).noquote() << "now playing:" << QString::fromStdString(info.title) << "—"
                                    << QString::fromStdString(info.artist);
    };
    m_store->start();
}

} // namespace velta
