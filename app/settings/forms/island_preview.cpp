/*
 * Draws a picture of the open island inside a settings form by running the island's view on a
 * private controller, track store and weather store. The constructor fills the store with a sample
 * track, then builds the context, the controller and finally the views that read them; the
 * destructor takes the views down first. Painting goes in layers: the backdrop from paintEvent(),
 * the island view over it, and the notch on top. Both child views let the mouse through to the
 * preview, which swallows presses and releases.
 */
#include "settings/forms/island_preview.h"

#include "design/system_colors.h"
#include "island/island_controller.h"
#include "island/island_pages.h"
#include "island/island_root_view.h"
#include "music/lyrics_provider.h"
#include "music/now_playing_store.h"
#include "platform/pointer_state.h"
#include "services/services.h"
#include "weather/weather_store.h"

#include <QDBusConnection>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace velta {

namespace {

// The preview never tracks, so nothing asks where the pointer is.
class NoPointer final : public PointerState {
public:
    // A point far outside any screen, so a hit test against the island would fail.
    QPointF position() const override { return {-1e6, -1e6}; }
    bool leftButtonDown() const override { return false; }
};

// Static, so it outlives the controllers that are handed it.
NoPointer noPointer;

// The title must not be empty: the controller's first source below tests it to decide whether
// there is music. 64 of 200 seconds puts the progress at 32 %.
NowPlayingInfo sampleTrack()
{
    NowPlayingInfo info = NowPlayingInfo::empty;
    info.title = "Canción de ejemplo";
    info.artist = "Velta Studio";
    info.album = "";
    info.duration = 200;
    info.elapsed = 64;
    info.isPlaying = false;
    return info;
}

} // namespace

// The camera housing a real notched display would have, over the island's top centre.
class IslandPreview::Notch : public QWidget {
public:
    Notch(const IslandController &controller, QWidget *parent)
        : QWidget(parent)
        , m_controller(controller)
    {
        // The notch covers the whole preview, not just its black shape, so it must not catch the
        // mouse.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        double w = m_controller.metrics().width;
        double h = m_controller.metrics().height;
        // Centred and flush with the top edge: in a widget 400 wide, a notch 179 wide runs from x
        // = 110.5 to 289.5.
        QRectF r((width() - w) / 2, 0, w, h);
        const double radius = 8;
        QPainterPath path;
        path.moveTo(r.topLeft());
        path.lineTo(r.topRight());
        // Just the bottom corners are rounded. With a height of 32 the sides run straight down to
        // y = 24, then curve 8 inward.
        path.lineTo(r.right(), r.bottom() - radius);
        path.quadTo(r.right(), r.bottom(), r.right() - radius, r.bottom());
        path.lineTo(r.left() + radius, r.bottom());
        path.quadTo(r.left(), r.bottom(), r.left(), r.bottom() - radius);
        path.closeSubpath();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.fillPath(path, Qt::black);
    }

private:
    const IslandController &m_controller;
};

IslandPreview::IslandPreview(Preferences &prefs, Modules &modules, Services &services, Defaults &defaults,
                             QWidget *parent)
    : QWidget(parent)
    // Never started: a bus it cannot reach keeps it from ever following a player.
    , m_store(std::make_unique<NowPlayingStore>(QDBusConnection(QStringLiteral("velta-preview-no-bus")),
                                                LyricsProvider::shared(), defaults, prefs))
    , m_weather(std::make_unique<WeatherStore>())
{
    setAccessibleName(QStringLiteral("Vista previa de la isla"));
    setFixedHeight(previewHeight);
    setMinimumWidth(200);
    setAcceptDrops(false);

    m_store->setInfo(sampleTrack());
    m_store->setPalette({SystemColor::orange(), SystemColor::pink()});

    m_context = std::make_unique<IslandContext>(IslandContext{*m_store, services, IslandPages::standard(), nullptr});
    NowPlayingStore *store = m_store.get();
    // The lambdas hold a raw pointer to the store and a reference to the services. Members are
    // destroyed in reverse order of declaration, so m_controller goes before m_store and
    // m_weather; keep that order in the header. Live content is asked of the caller's services,
    // not of sample data.
    IslandController::Sources sources{[store] { return !store->info().title.empty(); },
                                      [&services] { return services.hasLiveContent(); }, m_weather.get()};
    m_controller = std::make_unique<IslandController>(std::move(sources), modules, prefs, noPointer,
                                                      NotchMetrics{179, 32, true}, IslandState::expanded);
    m_island = new IslandRootView(*m_controller, m_context.get(), this);
    m_island->setShadowVisible(true);
    m_island->setAcceptDrops(false);
    m_island->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_island->finishAnimations();
    // Created after the island view, because later siblings are stacked above earlier ones.
    m_notch = new Notch(*m_controller, this);
}

void IslandPreview::resizeEvent(QResizeEvent *)
{
    // No layout manages the two views. Giving both the full rectangle keeps their coordinates the
    // same, so the notch sits at the island's top centre.
    m_island->setGeometry(rect());
    m_notch->setGeometry(rect());
}

// Left to QWidget's own destructor, the children would be deleted after the unique_ptr members had
// already gone.
IslandPreview::~IslandPreview()
{
    // The views go before the controller and stores they read.
    qDeleteAll(findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly));
}

void IslandPreview::mousePressEvent(QMouseEvent *event)
{
    // An event left unaccepted would travel on to the parent widget.
    event->accept();
}

void IslandPreview::mouseReleaseEvent(QMouseEvent *event)
{
    event->accept();
}

void IslandPreview::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QRectF r = rect();
    p.setClipRect(r);
    // The four colours sit at equal thirds along the diagonal from top left to bottom right.
    QLinearGradient backdrop(r.topLeft(), r.bottomRight());
    backdrop.setColorAt(0, SystemColor::orange());
    backdrop.setColorAt(1.0 / 3, SystemColor::pink());
    backdrop.setColorAt(2.0 / 3, SystemColor::purple());
    backdrop.setColorAt(1, SystemColor::blue());
    p.fillRect(r, backdrop);
    // The yellow glow, left of centre and low, softened at its edge.
    QPointF centre(r.center().x() - 120, 60 + 90);
    QRadialGradient glow(centre, 60);
    QColor yellow = SystemColor::yellow();
    yellow.setAlphaF(0.8);
    glow.setColorAt(0, yellow);
    // Full strength reaches 54 of the 60 pixels of radius, and the last 6 fade out. The end stop
    // is the same yellow at zero alpha, so the edge fades without changing hue.
    glow.setColorAt(0.9, yellow);
    yellow.setAlphaF(0);
    glow.setColorAt(1, yellow);
    p.setPen(Qt::NoPen);
    p.setBrush(glow);
    p.drawEllipse(centre, 60, 60);
}

} // namespace velta
