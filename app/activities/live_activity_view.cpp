#include "activities/live_activity_view.h"

#include "design/symbol.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <type_traits>

namespace velta {

namespace {

const QColor secondary(255, 255, 255, 153);

QFont systemFont(const QFont &base, double px, QFont::Weight weight)
{
    QFont f = base;
    f.setPixelSize(std::max(1, qRound(px)));
    f.setWeight(weight);
    return f;
}

// Draws a symbol centred in `box`, `px` high, in `colour`.
void drawSymbol(QPainter &p, const QString &name, const QRectF &box, double px, const QColor &colour)
{
    const QPixmap pm = Symbol::pixmap(name, int(std::lround(px)), colour, p.device()->devicePixelRatioF());
    const QSizeF s = pm.deviceIndependentSize();
    p.drawPixmap(QPointF(box.center().x() - s.width() / 2, box.center().y() - s.height() / 2), pm);
}

// Title over subtitle, vertically centred in `box`, each on one line and elided.
void drawTexts(QPainter &p, const QRectF &box, const QFont &base, const QString &title, const QString &subtitle,
               double subtitleOpacity)
{
    const QFont titleFont = systemFont(base, 12.5, QFont::DemiBold);
    const QFont subtitleFont = systemFont(base, 11, QFont::Normal);
    const QFontMetricsF tm(titleFont);
    const QFontMetricsF sm(subtitleFont);
    const double height = tm.height() + 1 + sm.height();
    const double top = box.center().y() - height / 2;
    p.setFont(titleFont);
    p.setPen(Qt::white);
    p.drawText(QRectF(box.left(), top, box.width(), tm.height()), Qt::AlignLeft | Qt::AlignVCenter,
               tm.elidedText(title, Qt::ElideRight, box.width()));
    if (subtitleOpacity <= 0)
        return;
    p.save();
    p.setOpacity(subtitleOpacity);
    p.setFont(subtitleFont);
    p.setPen(secondary);
    p.drawText(QRectF(box.left(), top + tm.height() + 1, box.width(), sm.height()), Qt::AlignLeft | Qt::AlignVCenter,
               sm.elidedText(subtitle, Qt::ElideRight, box.width()));
    p.restore();
}

struct Ring {
    int level;
    QString label;
    QString symbol;
};

constexpr double ringWidth = 28; // wide enough for "100%" under the 24-point ring

void drawRing(QPainter &p, const QRectF &box, const QFont &base, const Ring &ring)
{
    const QFont levelFont = systemFont(base, 9, QFont::DemiBold);
    const double levelHeight = QFontMetricsF(levelFont).height();
    const double top = box.center().y() - (24 + 2 + levelHeight) / 2;
    const QRectF circle(box.center().x() - 12, top, 24, 24);
    const QRectF stroke = circle.adjusted(1.5, 1.5, -1.5, -1.5);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(255, 255, 255, 38), 3, Qt::SolidLine, Qt::FlatCap));
    p.drawEllipse(stroke);
    const double fraction = std::clamp(ring.level / 100.0, 0.0, 1.0);
    if (fraction > 0) {
        p.setPen(QPen(LiveActivityView::ringColour(ring.level), 3, Qt::SolidLine, Qt::RoundCap));
        // From the top, clockwise (Qt counts angles counter-clockwise in 1/16 degrees).
        p.drawArc(stroke, 90 * 16, -int(std::lround(fraction * 360 * 16)));
    }
    const QColor inner(255, 255, 255, 204);
    if (!ring.symbol.isEmpty()) {
        drawSymbol(p, ring.symbol, circle, 9, inner);
    } else if (!ring.label.isEmpty()) {
        p.setFont(systemFont(base, 9, QFont::Bold));
        p.setPen(inner);
        p.drawText(circle, Qt::AlignCenter, ring.label);
    }
    p.setFont(levelFont);
    p.setPen(QColor(255, 255, 255, 191));
    p.drawText(QRectF(box.left() - 4, top + 26, box.width() + 8, levelHeight), Qt::AlignCenter,
               QString::number(ring.level) + QLatin1Char('%'));
}

} // namespace

LiveActivityView::LiveActivityView(const NotchMetrics &metrics, double ears, QWidget *parent)
    : QWidget(parent)
    , m_metrics(metrics)
    , m_ears(ears)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void LiveActivityView::setActivity(const LiveActivity &activity)
{
    if (m_activity == activity)
        return;
    m_activity = activity;
    updateAccessibleText();
    update();
}

LiveActivityView::PowerLook LiveActivityView::powerLook(const PowerStatus &s)
{
    const bool low = s.level <= 20;
    PowerLook look;
    look.symbol = s.pluggedIn ? QStringLiteral("bolt.fill") : QStringLiteral("battery.25percent");
    look.colour = s.pluggedIn ? QColor::fromRgb(52, 199, 89) : low ? QColor::fromRgb(255, 59, 48) : QColor(Qt::white);
    if (s.pluggedIn)
        look.title = s.charging ? QStringLiteral("Cargando") : QStringLiteral("Conectado a la corriente");
    else
        look.title = low ? QStringLiteral("Batería baja") : QStringLiteral("Con batería");
    look.subtitle = s.pluggedIn ? QStringLiteral("MacBook") : QStringLiteral("Conecta el cargador pronto");
    look.subtitleVisible = s.pluggedIn || low;
    look.level = QString::number(s.level) + QStringLiteral(" %");
    return look;
}

QColor LiveActivityView::ringColour(int level)
{
    return level > 20 ? QColor::fromRgb(52, 199, 89) : QColor::fromRgb(255, 59, 48);
}

QString LiveActivityView::ringAccessibleName(const QString &label, bool hasSymbol)
{
    if (hasSymbol)
        return QStringLiteral("Estuche");
    return label == QStringLiteral("I") ? QStringLiteral("Izquierdo") : QStringLiteral("Derecho");
}

void LiveActivityView::updateAccessibleText()
{
    QString text;
    if (const auto *a = std::get_if<AirPodsStatus>(&*m_activity)) {
        text = a->name + QStringLiteral(", Conectados");
        auto add = [&](const std::optional<int> &level, const QString &label, bool symbol) {
            if (level)
                text += QStringLiteral(", ") + ringAccessibleName(label, symbol) + QStringLiteral(" ") +
                        QString::number(*level) + QStringLiteral(" por ciento");
        };
        add(a->left, QStringLiteral("I"), false);
        add(a->right, QStringLiteral("D"), false);
        add(a->caseLevel, QString(), true);
    } else if (const auto *pw = std::get_if<PowerStatus>(&*m_activity)) {
        const PowerLook look = powerLook(*pw);
        text = look.title + (look.subtitleVisible ? QStringLiteral(", ") + look.subtitle : QString()) +
               QStringLiteral(", ") + look.level;
    } else if (const auto *n = std::get_if<Notice>(&*m_activity)) {
        text = n->title + QStringLiteral(", ") + n->subtitle;
    }
    setAccessibleName(text);
}

void LiveActivityView::paintEvent(QPaintEvent *)
{
    if (!m_activity)
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const double inset = m_ears + 16;
    const QRectF row(inset, m_metrics.height, width() - 2 * inset, height() - m_metrics.height);
    if (row.width() <= 0 || row.height() <= 0)
        return;
    const QFont base = font();
    constexpr double spacing = 12;

    if (const auto *a = std::get_if<AirPodsStatus>(&*m_activity)) {
        QList<Ring> rings;
        if (a->left)
            rings.append({*a->left, QStringLiteral("I"), QString()});
        if (a->right)
            rings.append({*a->right, QStringLiteral("D"), QString()});
        if (a->caseLevel)
            rings.append({*a->caseLevel, QString(), QStringLiteral("airpods.chargingcase")});
        const QRectF symbolBox(row.left(), row.top(), 26, row.height());
        drawSymbol(p, a->symbol(), symbolBox, 24, Qt::white);
        const double ringsWidth = rings.isEmpty() ? 0 : rings.size() * ringWidth + (rings.size() - 1) * 9;
        double x = row.right() - ringsWidth;
        for (const Ring &ring : rings) {
            drawRing(p, QRectF(x, row.top(), ringWidth, row.height()), base, ring);
            x += ringWidth + 9;
        }
        const double textLeft = symbolBox.right() + spacing;
        const double textRight = row.right() - ringsWidth - (rings.isEmpty() ? 0 : spacing + 4);
        drawTexts(p, QRectF(textLeft, row.top(), textRight - textLeft, row.height()), base, a->name,
                  QStringLiteral("Conectados"), 1);
        return;
    }
    if (const auto *pw = std::get_if<PowerStatus>(&*m_activity)) {
        const PowerLook look = powerLook(*pw);
        const QRectF symbolBox(row.left(), row.top(), 26, row.height());
        drawSymbol(p, look.symbol, symbolBox, 20, look.colour);
        const QFont levelFont = systemFont(base, 22, QFont::DemiBold);
        const double levelWidth = QFontMetricsF(levelFont).horizontalAdvance(look.level);
        p.setFont(levelFont);
        p.setPen(look.colour);
        p.drawText(QRectF(row.right() - levelWidth, row.top(), levelWidth, row.height()), Qt::AlignCenter, look.level);
        const double textLeft = symbolBox.right() + spacing;
        drawTexts(p, QRectF(textLeft, row.top(), row.right() - levelWidth - spacing - 4 - textLeft, row.height()), base,
                  look.title, look.subtitle, look.subtitleVisible ? 1 : 0);
        return;
    }
    const Notice &n = std::get<Notice>(*m_activity);
    const QRectF symbolBox(row.left(), row.top(), 26, row.height());
    drawSymbol(p, n.symbol, symbolBox, 20, n.tint);
    const double textLeft = symbolBox.right() + spacing;
    drawTexts(p, QRectF(textLeft, row.top(), row.right() - textLeft, row.height()), base, n.title, n.subtitle, 1);
}

} // namespace velta
