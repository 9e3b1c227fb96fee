#pragma once

#include "http_server.h"
#include "music/lyrics_provider.h"
#include "music/now_playing_store.h"
#include "music/system_now_playing_observer.h"
#include "private_bus.h"
#include "support/fake_mpris_player.h"
#include "support/settings_fixture.h"
#include "wait.h"
#include "qt_messages.h"

#include <QImage>
#include <QWidget>

#include <functional>
#include <memory>

namespace velta::test {

// A now-playing store on a private session bus whose lyrics service is a loopback
// server answering `lrc` (none when empty), with the preferences of a temporary home.
// startPlayer() puts a fake Spotify player on the bus and waits until the store follows it.
class NowPlayingFixture : public SettingsFixture {
protected:
    // No PipeWire runs for these tests, so the player's sound tap cannot start.
    ExpectedQtWarning noTap{QStringLiteral("Tap for "), ExpectedQtWarning::Presence::Allowed};
    NowPlayingFixture()
        : server([this](const HttpServer::Request &) {
            if (lrc.isEmpty())
                return HttpServer::Response{404, {}, {}, false};
            QByteArray escaped = lrc;
            escaped.replace("\n", "\\n");
            return HttpServer::Response{200, "{\"syncedLyrics\":\"" + escaped + "\"}", {}, false};
        })
        , provider(home.cacheHome() + QStringLiteral("/lyrics"), QUrl(server.baseUrl()), 2000)
        , store(bus.connection(), provider, defaults, prefs)
    {
    }

    bool startPlayer(const std::function<void(FakeMprisPlayer &)> &configure = {})
    {
        player = std::make_unique<FakeMprisPlayer>(bus.newConnection(QStringLiteral("player")),
                                                   SystemNowPlayingObserver::spotifyBusName);
        if (configure)
            configure(*player);
        if (!player->isRegistered())
            return false;
        store.start();
        return waitUntil([&] { return store.source().has_value() && !store.info().title.empty(); });
    }

    // The widget as a person sees it on the black island.
    static QImage shot(QWidget &widget)
    {
        QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::black);
        widget.render(&image, {}, {}, QWidget::DrawChildren);
        return image;
    }

    QByteArray lrc;
    PrivateBus bus;
    HttpServer server;
    LyricsProvider provider;
    NowPlayingStore store;
    std::unique_ptr<FakeMprisPlayer> player;
};

} // namespace velta::test
