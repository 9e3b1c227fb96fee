#pragma once

#include "app_delegate.h"
#include "island/island_controller.h"
#include "island/island_root_view.h"
#include "island/island_window.h"
#include "platform/island_layer_surface.h"
#include "shelf/drop_catcher.h"
#include "shelf/shelf_store.h"

#include <QGuiApplication>
#include <QScreen>

#include <memory>

namespace velta::test {

// The island as the application builds it, on the compositor's layer-shell surface, in
// the test process: the window, the drop catcher over the notch and the shelf behind
// both. `surface` is null where the compositor offers no layer shell.
struct LayerIsland {
    LayerIsland(Modules &modules, Preferences &prefs, Defaults &defaults)
        : info(ScreenInfo::of(*QGuiApplication::primaryScreen()))
        , metrics(NotchMetrics::of(info))
        , shelf(defaults, {})
    {
        std::unique_ptr<IslandLayerSurface> layer = IslandLayerSurface::create();
        surface = layer.get();
        if (!layer)
            return;
        controller = std::make_unique<IslandController>(IslandController::Sources{}, modules, prefs,
                                                        layer->pointer(), metrics);
        window = std::make_unique<IslandWindow>(*controller, info, nullptr, std::move(layer));
        catcher = std::make_unique<DropCatcher>(
            AppDelegate::dropCatcherRect(info, metrics), [this] { controller->fileDragEntered(); },
            [this](const QList<QUrl> &urls) { shelf.add(urls); });
        window->rootView()->setDropCatcher(catcher.get());
        window->rootView()->acceptFiles = [this](const QList<QUrl> &urls) { return shelf.accept(urls); };
        window->show();
        controller->startTracking();
    }

    ScreenInfo info;
    NotchMetrics metrics;
    ShelfStore shelf;
    IslandLayerSurface *surface = nullptr;
    std::unique_ptr<IslandController> controller;
    std::unique_ptr<IslandWindow> window;
    std::unique_ptr<DropCatcher> catcher;
};

} // namespace velta::test
