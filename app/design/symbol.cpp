#include "symbol.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace velta::Symbol {

namespace {

// A filled drop, drawn as a template (black on transparent) so trays can tint it.
QIcon drop()
{
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        const double s = size;
        QPainterPath path;
        path.moveTo(s * 0.5, s * 0.08);
        path.cubicTo(s * 0.62, s * 0.3, s * 0.82, s * 0.45, s * 0.82, s * 0.62);
        path.cubicTo(s * 0.82, s * 0.8, s * 0.68, s * 0.92, s * 0.5, s * 0.92);
        path.cubicTo(s * 0.32, s * 0.92, s * 0.18, s * 0.8, s * 0.18, s * 0.62);
        path.cubicTo(s * 0.18, s * 0.45, s * 0.38, s * 0.3, s * 0.5, s * 0.08);
        p.fillPath(path, Qt::black);
        p.end();
        icon.addPixmap(pixmap);
    }
    icon.setIsMask(true);
    return icon;
}

} // namespace

QIcon icon(const QString &name)
{
    if (name == QStringLiteral("drop.fill")) {
        static const QIcon d = drop();
        return d;
    }
    return {};
}

} // namespace velta::Symbol
