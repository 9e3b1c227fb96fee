#pragma once

#include "island/island_controller.h"

#include <QWidget>

#include <functional>

namespace velta {

class NowPlayingStore;
class SpectrumBuffer;
class Services;
struct IslandContext;

// Builds one page of the open island as a child of `parent`. The page fills the
// parent's page area and is deleted when another page replaces it, so a page starts
// fresh each time it is chosen. It reaches the stores through the context and the
// controller (page, dropTargeted, metrics, prefs, modules, weather).
using IslandPageFactory = std::function<QWidget *(IslandController &controller, IslandContext &context, QWidget *parent)>;

// One factory per page of the open island. A page without a factory shows as an empty
// page area inside the frame.
struct IslandPages {
    IslandPageFactory music;
    IslandPageFactory equalizer; // opened by the header's equalizer button
    IslandPageFactory shelf;
    IslandPageFactory clipboard;
    IslandPageFactory notes;
    IslandPageFactory timer;
    // Stands in for the shelf, clipboard and notes pages while the lock is on and locked.
    IslandPageFactory locked;
    // The music page shows it in place of the track when nothing is loaded.
    IslandPageFactory weatherCard;

    const IslandPageFactory &of(IslandController::Page page) const;

    // Velta's own pages; each page's owner fills in its line in island_pages.cpp.
    static IslandPages standard();
};

// What the island's views read besides the controller. The application delegate owns
// it; it outlives every island built over it.
struct IslandContext {
    NowPlayingStore &store;
    Services &services;
    IslandPages pages = IslandPages::standard();
    // The analyser's five levels for the bars; none = the bars' own motion.
    const SpectrumBuffer *spectrum = nullptr;
};

} // namespace velta
