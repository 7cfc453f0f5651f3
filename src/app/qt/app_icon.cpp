/*
 * Paints the icon as vector shapes in proportion to the requested size, so the same routine serves
 * the pixmaps made here and callers with a painter of their own. applicationIcon() has drawn()
 * render each listed size on a transparent pixmap through paintApplicationIcon(), which draws two
 * displays.
 */
#include "app/qt/app_icon.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace pravex {

namespace {

void drawDisplay(QPainter& p, const QRectF& screen, const QColor& frame, const QColor& glass) {
    const qreal u = screen.width() / 10;
    p.setPen(Qt::NoPen);
    p.setBrush(frame);
    p.drawRoundedRect(screen, u * 0.8, u * 0.8);
    p.setBrush(glass);
    p.drawRoundedRect(screen.adjusted(u * 0.6, u * 0.6, -u * 0.6, -u * 0.6), u * 0.3, u * 0.3);
    // Stand.
    p.setBrush(frame);
    const QPointF foot(screen.center().x(), screen.bottom());
    // Neck and foot together reach 1.8u below the screen.
    p.drawRect(QRectF(foot.x() - u * 0.6, foot.y(), u * 1.2, u * 1.2));
    p.drawRoundedRect(QRectF(foot.x() - u * 2.2, foot.y() + u * 1.1, u * 4.4, u * 0.7), u * 0.3, u * 0.3);
}

QPixmap drawn(int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    paintApplicationIcon(p, size);
    return pixmap;
}

} // namespace

void paintApplicationIcon(QPainter& p, qreal size) {
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    drawDisplay(p, QRectF(s * 0.04, s * 0.16, s * 0.56, s * 0.40), QColor(70, 78, 92), QColor(120, 170, 230));
    // Drawn second, so it covers the first display where they overlap, from 0.40 to 0.60 of the
    // width.
    drawDisplay(p, QRectF(s * 0.40, s * 0.32, s * 0.56, s * 0.40), QColor(40, 46, 56), QColor(70, 200, 160));
}

QIcon applicationIcon() {
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256})
        icon.addPixmap(drawn(size));
    return icon;
}

} // namespace pravex
