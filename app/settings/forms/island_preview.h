#pragma once

#include <QWidget>

#include <memory>

namespace velta {

class Defaults;
class IslandController;
class IslandRootView;
class Modules;
class NowPlayingStore;
class Preferences;
class Services;
class WeatherStore;
struct IslandContext;

// A small live picture of the open island for the appearance and motion forms: the
// island's own views on a controller of their own, over a paused sample track, a
// painted backdrop and a painted 179 × 32 notch. It follows the preferences like the
// real island but never tracks the pointer, takes no clicks and touches no real store.
class IslandPreview : public QWidget {
    Q_OBJECT
public:
    static constexpr int previewHeight = 210;

    IslandPreview(Preferences &prefs, Modules &modules, Services &services, Defaults &defaults,
                  QWidget *parent = nullptr);
    ~IslandPreview() override;

    IslandController &controller() const { return *m_controller; }
    NowPlayingStore &store() const { return *m_store; }
    WeatherStore &weather() const { return *m_weather; }
    IslandRootView *island() const { return m_island; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    // The preview is a picture: the pointer does nothing to it or to the form below.
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    class Notch;
    std::unique_ptr<NowPlayingStore> m_store;
    std::unique_ptr<WeatherStore> m_weather;
    std::unique_ptr<IslandContext> m_context;
    std::unique_ptr<IslandController> m_controller;
    IslandRootView *m_island;
    QWidget *m_notch;
};

} // namespace velta
