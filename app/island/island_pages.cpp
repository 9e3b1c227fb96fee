/*
 * Supplies the factories that build the open island's pages, the locked view and the weather card.
 * standard() fills the set and of() picks the factory for a page; the locked view and the card are
 * not reachable through of(). Each factory gives its widget the caller's parent and hands it the
 * stores it shows, and the music factory asks the context's set for its card, so a replaced card
 * factory takes effect there.
 */
#include "island/island_pages.h"

#include "audio/equalizer_bars_view.h"
#include "clipboard/clipboard_store.h"
#include "clipboard/clipboard_view.h"
#include "audio/equalizer_bars_view.h"
#include "island/equalizer_panel.h"
#include "island/music_page.h"
#include "lock/locked_view.h"
#include "shell/preferences.h"
#include "services/services.h"
#include "shelf/shelf_store.h"
#include "shelf/shelf_view.h"
#include "timer/timer_store.h"
#include "timer/timer_view.h"
#include "voice_notes/voice_note_recorder.h"
#include "voice_notes/voice_note_view.h"
#include "weather/weather_card.h"
#include "weather/weather_store.h"

namespace velta {

// The reference points into this object, so it must not be kept longer than the set itself.
const IslandPageFactory &IslandPages::of(IslandController::Page page) const
{
    switch (page) {
    case IslandController::Page::music:
        return music;
    case IslandController::Page::equalizer:
        return equalizer;
    case IslandController::Page::shelf:
        return shelf;
    case IslandController::Page::clipboard:
        return clipboard;
    case IslandController::Page::notes:
        return notes;
    case IslandController::Page::timer:
        // Leaves the switch for the return below, so every path returns a factory without a
        // default case that would hide a newly added page from compiler warnings.
        break;
    }
    return timer;
}

// Only stores functions. They capture nothing and read the controller and context when called, so
// no store is needed yet.
IslandPages IslandPages::standard()
{
    IslandPages pages;

    pages.music = [](IslandController &controller, IslandContext &context, QWidget *parent) -> QWidget * {
        auto *page = new MusicPage(context.store, controller.prefs(), parent);
        page->bars()->setSpectrum(context.spectrum);
        page->bars()->setSpectrum(context.spectrum);
        WeatherStore *weather = controller.weather();
        if (weather && context.pages.weatherCard) {
            // The card factory may return null; the page then gets neither card nor connection.
            if (QWidget *card = context.pages.weatherCard(controller, context, page)) {
                // True once there is a forecast or a problem to report, false while both are
                // missing. The store is captured as a plain pointer and must outlive the page's
                // use of this function.
                page->setWeatherCard(card, [weather] { return weather->weather() || !weather->problem().isEmpty(); });
                QObject::connect(weather, &WeatherStore::weatherChanged, page, &MusicPage::weatherChanged);
            }
        }
        return page;
    };

    pages.equalizer = [](IslandController &controller, IslandContext &context, QWidget *parent) -> QWidget * {
        auto *panel = new EqualizerPanel(context.store, parent);
        // No spring means reduced motion. It is read once here, so a later change of the
        // preference does not reach a panel already built; the other pages do the same.
        panel->setReduceMotion(!controller.prefs().spring(true));
        return panel;
    };

    pages.shelf = [](IslandController &controller, IslandContext &context, QWidget *parent) -> QWidget * {
        // The view is built on a dereferenced store, so the shelf store must exist when this runs.
        // The clipboard, notes, timer and locked pages need theirs likewise.
        auto *view = new ShelfView(*context.services.shelf, controller.prefs(), parent);
        // The signal reports only changes, so a drag already over the target has to be read here.
        view->setDropTargeted(controller.dropTargeted());
        // With the view as context object, Qt drops the connection when the view is destroyed and
        // the captured pointer is not used afterwards.
        QObject::connect(&controller, &IslandController::dropTargetedChanged, view,
                         [view, &controller] { view->setDropTargeted(controller.dropTargeted()); });
        return view;
    };

    pages.clipboard = [](IslandController &controller, IslandContext &context, QWidget *parent) -> QWidget * {
        auto *view = new ClipboardView(*context.services.clipboard, parent);
        view->setReduceMotion(!controller.prefs().spring(true));
        return view;
    };

    pages.notes = [](IslandController &controller, IslandContext &context, QWidget *parent) -> QWidget * {
        auto *page = new VoiceNoteView(*context.services.voice, parent);
        page->setReduceMotion(!controller.prefs().spring(true));
        return page;
    };

    pages.timer = [](IslandController &controller, IslandContext &context, QWidget *parent) -> QWidget * {
        auto *page = new TimerView(*context.services.timer, parent);
        page->setReduceMotion(!controller.prefs().spring(true));
        return page;
    };

    pages.locked = [](IslandController &controller, IslandContext &context, QWidget *parent) -> QWidget * {
        auto *view = new LockedView(*context.services.lock, LockedView::faceVerification(), parent);
        view->setReduceMotion(!controller.prefs().spring(true));
        return view;
    };

    pages.weatherCard = [](IslandController &controller, IslandContext &, QWidget *parent) -> QWidget * {
        WeatherStore *weather = controller.weather();
        if (!weather)
            return nullptr;
        // Before the first forecast the card starts from a default Weather value.
        auto *card = new WeatherCard(weather->weather().value_or(Weather{}), parent);
        // A problem is passed on only while there is no forecast; with one present, the text is
        // cleared.
        card->setProblem(weather->weather() ? QString() : weather->problem());
        QObject::connect(weather, &WeatherStore::weatherChanged, card, [card, weather] {
            // Without a forecast the card is not given a new one, and only its problem text
            // changes.
            if (weather->weather())
                card->setWeather(*weather->weather());
            card->setProblem(weather->weather() ? QString() : weather->problem());
        });
        return card;
    };

    return pages;
}

} // namespace velta
