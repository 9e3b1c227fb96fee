#pragma once

#include "island/island_controller.h"
#include "island/island_pages.h"
#include "music/lyrics_provider.h"
#include "music/now_playing_store.h"
#include "services/services.h"
#include "support/fake_pointer.h"
#include "support/services_fixture.h"

#include <QDBusConnection>
#include <QImage>
#include <QWidget>

#include <memory>

namespace velta::test {

// The services, a never-started now-playing store and the island context over them,
// with a controller on a 190 × 24 notch; no page factories unless a test sets them.
class IslandViewsFixture : public ServicesFixture {
protected:
    FakePointer pointer;
    std::unique_ptr<Services> services = makeServices();
    // Nothing is started, so the store never reaches a bus.
    LyricsProvider lyrics{home.cacheHome() + QStringLiteral("/lyrics"), QUrl(QStringLiteral("http://127.0.0.1:9"))};
    NowPlayingStore store{QDBusConnection(QStringLiteral("velta-no-bus")), lyrics, defaults, prefs};
    IslandContext context{store, *services, IslandPages{}};

    IslandController::Sources sources(WeatherStore *weather = nullptr)
    {
        return {[this] { return !store.info().title.empty(); }, [this] { return services->hasLiveContent(); },
                weather};
    }

    // The widget as drawn over black, the island's own colour.
    static QImage shot(QWidget &widget)
    {
        QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::black);
        widget.render(&image, {}, {}, QWidget::DrawChildren);
        return image;
    }
};

} // namespace velta::test
