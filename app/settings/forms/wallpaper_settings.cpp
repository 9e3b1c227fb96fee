/*
 * Shows the wallpapers as a grid of thumbnails to choose from, with a switch that animates the
 * chosen one. A click on a tile goes to AnimatedWallpaperManager while it is active and to
 * WallpaperStore otherwise. The signals of both lead to refresh(), which marks the selected tile
 * and shows an error in the footer. Thumbnails are loaded on a worker and reach their tiles later,
 * and TileGrid sets the tiles' geometry and its own height without a layout.
 */
#include "settings/forms/wallpaper_settings.h"

#include "design/symbol.h"
#include "platform/io_pool.h"
#include "shell/velta_style.h"
#include "wallpapers/animated_wallpaper_manager.h"
#include "wallpapers/wallpaper_store.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QSignalBlocker>

namespace velta {

namespace {

constexpr int pictureHeight = 96;

// One wallpaper: its thumbnail cut to a rounded rectangle, the blue ring and check
// when selected, and its name under it.
class WallpaperTile : public QAbstractButton {
public:
    WallpaperTile(Wallpaper wallpaper, QWidget *parent)
        : QAbstractButton(parent)
    {
        // Read and decoded on a worker: the tile shows its plain frame until it is in.
        runOnIoPool(
            this, [wallpaper] { return thumbnail(wallpaper); },
            [this](QImage picture) {
                m_thumbnail = std::move(picture);
                update();
            },
            "wallpaper thumbnails");
        setText(title(wallpaper));
        setAccessibleName(text());
        setCheckable(true);
        setCursor(Qt::PointingHandCursor);
        setMinimumWidth(WallpaperSettings::tileMinimumWidth);
        // The picture, a gap of 6, one line of text and 4 to spare; with a font 17 high that is
        // 123. paintEvent() places the name by the same gap of 6, so the two must change together.
        setFixedHeight(pictureHeight + 6 + fontMetrics().height() + 4);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        QRectF picture(0, 0, width(), pictureHeight);
        QPainterPath rounded;
        rounded.addRoundedRect(picture, 12, 12);
        // The rounded clip is meant for the picture alone; restore() lifts it before the ring, the
        // check and the name are drawn.
        p.save();
        p.setClipPath(rounded);
        if (m_thumbnail.isNull()) {
            QColor fill = palette().color(QPalette::WindowText);
            fill.setAlphaF(0.08);
            p.fillRect(picture, fill);
        } else {
            // Aspect fill: the picture covers the frame, centred, and the rest is cut.
            QSizeF size = QSizeF(m_thumbnail.size()).scaled(picture.size(), Qt::KeepAspectRatioByExpanding);
            // A 1600 × 900 thumbnail in a 160 × 96 frame is scaled to about 170.7 × 96, and the
            // clip cuts some 5.3 from each side.
            QRectF target(picture.center() - QPointF(size.width() / 2, size.height() / 2), size);
            p.drawImage(target, m_thumbnail);
        }
        p.restore();
        if (isChecked()) {
            p.setPen(QPen(VeltaStyle::blue(), 3));
            p.setBrush(Qt::NoBrush);
            // A pen 3 wide is centred on its path, so moving the path in by 1.5 keeps the ring
            // inside the picture. The corner radius shrinks with it, from 12 to 10.5.
            p.drawRoundedRect(picture.adjusted(1.5, 1.5, -1.5, -1.5), 10.5, 10.5);
            // The mark is 20 wide and sits 6 from the top and right edges. It is built from back
            // to front: a dark disc, slightly larger and lowered by 1, as a shadow, a white disc
            // behind the symbol, then the symbol itself.
            QRectF check(picture.right() - 6 - 20, 6, 20, 20);
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(0, 0, 0, 84));
            p.drawEllipse(check.translated(0, 1).adjusted(-1, -1, 1, 1));
            p.setBrush(Qt::white);
            p.drawEllipse(check.adjusted(1, 1, -1, -1));
            Symbol::draw(p, QStringLiteral("checkmark.circle.fill"), check, 20, VeltaStyle::blue());
        }
        QFont f = font();
        f.setWeight(QFont::Medium);
        p.setFont(f);
        p.setPen(palette().color(QPalette::WindowText));
        p.drawText(QRectF(0, pictureHeight + 6, width(), height() - pictureHeight - 6), Qt::AlignLeft | Qt::AlignTop,
                   text());
    }

private:
    QImage m_thumbnail;
};

// Lays the tiles out in as many columns of at least the tile width as fit.
class TileGrid : public QWidget {
public:
    explicit TileGrid(QWidget *parent = nullptr)
        : QWidget(parent)
    {
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    void add(QWidget *tile)
    {
        tile->setParent(this);
        m_tiles.append(tile);
        relayout();
    }
    QSize sizeHint() const override { return {3 * WallpaperSettings::tileMinimumWidth, heightFor(width())}; }

protected:
    void resizeEvent(QResizeEvent *) override { relayout(); }

private:
    int columns(int w) const
    {
        const int step = WallpaperSettings::tileMinimumWidth + WallpaperSettings::tileSpacing;
        // A row of n tiles has only n - 1 gaps, so one gap is added before dividing: with tiles of
        // 150 and gaps of 10, a width of 470 gives 480 / 160 = 3. At least one column is kept, as
        // the count is used as a divisor.
        return std::max(1, (w + WallpaperSettings::tileSpacing) / step);
    }
    int heightFor(int w) const
    {
        if (m_tiles.isEmpty())
            return 0;
        // Rounds up, so that a partly filled row counts: 7 tiles in 3 columns give (7 + 2) / 3 = 3
        // rows.
        int rows = (int(m_tiles.size()) + columns(w) - 1) / columns(w);
        int tileHeight = m_tiles.first()->height();
        // The 12 is 6 above the first row, where relayout() starts, and 6 below the last. The
        // first tile's height stands for all, since tiles share one fixed height.
        return 12 + rows * tileHeight + (rows - 1) * WallpaperSettings::tileSpacing;
    }
    void relayout()
    {
        int n = columns(width());
        const int gap = WallpaperSettings::tileSpacing;
        // The tiles share the width left over by the gaps. It stays a double and each position is
        // cut to an integer on its own, so rounding does not add up along the row.
        double tileWidth = (width() - (n - 1) * gap) / double(n);
        for (int i = 0; i < m_tiles.size(); ++i) {
            int row = i / n;
            int col = i % n;
            QWidget *tile = m_tiles[i];
            tile->setGeometry(int(col * (tileWidth + gap)), 6 + row * (tile->height() + gap), int(tileWidth),
                              tile->height());
        }
        // The height follows from the width, so it is fixed anew at each layout. The resize this
        // causes runs relayout() once more, with the same width and so the same height, and it
        // settles there.
        setFixedHeight(heightFor(width()));
    }

    QList<QWidget *> m_tiles;
};

// Kept as a constant so that refresh() can put it back when an error has gone.
const QString fixedFooter = QStringLiteral(
    "6 fondos propios de Velta, generados a partir del azul de la gota. Se aplican a todas tus pantallas.");

} // namespace

WallpaperSettings::WallpaperSettings(SettingsModels &models, QWidget *parent)
    : SettingsForm(parent)
    , m_store(models.wallpapers)
    , m_animated(models.animated)
{
    FormSection *live = addSection();
    m_live = live->addSwitch(QStringLiteral("Animar el fondo elegido"));
    live->setFooter(QStringLiteral("Se dibuja en vivo, detrás de los iconos del escritorio, en vez de ser una foto "
                                   "fija. El sistema no deja que ninguna app ponga un vídeo como fondo de verdad; esto "
                                   "es lo más parecido."));

    FormSection *stills = addSection();
    auto *grid = new TileGrid;
    for (Wallpaper wallpaper : allWallpapers) {
        auto *tile = new WallpaperTile(wallpaper, grid);
        grid->add(tile);
        m_tiles.insert(wallpaper, tile);
        // Uses clicked(), which setChecked() does not emit, so marking a tile in refresh() applies
        // no wallpaper.
        connect(tile, &QAbstractButton::clicked, this, [this, wallpaper] {
            if (m_animated.isActive())
                m_animated.start(wallpaper);
            else
                m_store.apply(wallpaper);
            // A click flips the tile's own check, so clicking the selected tile would unmark it.
            // Calling refresh() here sets the marks from the models again, even if no change
            // signal comes.
            refresh();
        });
    }
    stills->addRow(grid);
    m_footer = stills->setFooter(fixedFooter);
    finish();

    connect(m_live, &QAbstractButton::toggled, this, [this](bool on) {
        if (on)
            m_animated.start(m_store.current().value_or(Wallpaper::deriva));
        else
            m_animated.stop();
    });
    for (auto signal : {&AnimatedWallpaperManager::activeChanged, &AnimatedWallpaperManager::currentChanged,
                        &AnimatedWallpaperManager::errorChanged})
        connect(&m_animated, signal, this, &WallpaperSettings::refresh);
    for (auto signal : {&WallpaperStore::currentChanged, &WallpaperStore::errorChanged})
        connect(&m_store, signal, this, &WallpaperSettings::refresh);
    refresh();
}

std::optional<Wallpaper> WallpaperSettings::selected() const
{
    if (m_animated.isActive())
        return m_animated.current();
    return m_store.current();
}

void WallpaperSettings::refresh()
{
    // Without the blocker, setChecked() would emit toggled() and start or stop the animation
    // whenever the page is refreshed.
    const QSignalBlocker block(m_live);
    m_live->setChecked(m_animated.isActive());
    std::optional<Wallpaper> chosen = selected();
    for (auto it = m_tiles.cbegin(); it != m_tiles.cend(); ++it) {
        // When nothing is selected the optional is empty and equals no key, so every tile is
        // unmarked.
        it.value()->setChecked(chosen == it.key());
        it.value()->update();
    }
    // The animation's error comes first, and the store's is shown only when there is none. Both
    // share the one footer label, so text and colour are set together in each branch.
    if (std::optional<QString> error = m_animated.error() ? m_animated.error() : m_store.error()) {
        m_footer->setText(*error);
        Form::setCaptionColour(m_footer, Form::orange());
    } else {
        m_footer->setText(fixedFooter);
        Form::setCaptionColour(m_footer, Form::secondary(this));
    }
}

} // namespace velta
