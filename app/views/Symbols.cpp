/*
 * Draws the app's vector symbols, its logo and the tray image into transparent ARGB images with
 * QPainter. drawSymbol sets up a painter that maps a 24-unit grid onto the requested pixel side,
 * optionally rotated about the grid centre, and hands it to paintSymbol, which draws one symbol
 * from small shape helpers. Badged symbols first clear a disc out of the base shape and then draw
 * the badge inside it, which depends on the image starting transparent. symbolIcon and
 * drawTrayImage wrap drawSymbol, while drawLogo paints its own fixed 151 by 50 layout scaled by
 * the caller's factor.
 */
#include "app/views/Symbols.h"

#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace nimbuscrate {

namespace {

// Every symbol is drawn on a 24 by 24 grid.
constexpr double kGrid = 24.0;

// Round caps and joins for every stroked shape in these symbols.
QPen strokePen(QColor colour, double width) {
    QPen pen(colour, width);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    return pen;
}

// A small badge disc at the bottom right, cut out of what is below it.
void badgeDisc(QPainter& p, QPointF centre, double radius) {
    // Clear mode makes every covered pixel fully transparent whatever the brush, so the disc
    // erases the base drawing; the extra 1.4 units leave a gap around the badge. It draws nothing
    // itself, so callers paint the badge afterwards.
    p.save();
    p.setCompositionMode(QPainter::CompositionMode_Clear);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    p.drawEllipse(centre, radius + 1.4, radius + 1.4);
    p.restore();
}

// The check runs from the left point down to the lower vertex and up to the right one; for size 9
// at (12, 12.4) the points are (7.5, 12.4), (10.92, 15.82) and (16.95, 8.62).
void drawCheck(QPainter& p, QPointF centre, double size, QColor colour, double width) {
    QPainterPath check;
    check.moveTo(centre + QPointF(-size * 0.5, 0));
    check.lineTo(centre + QPointF(-size * 0.12, size * 0.38));
    check.lineTo(centre + QPointF(size * 0.55, -size * 0.42));
    p.setPen(strokePen(colour, width));
    p.setBrush(Qt::NoBrush);
    p.drawPath(check);
}

// size is a half-length: each line spans from centre minus size to centre plus size on both axes.
void drawCross(QPainter& p, QPointF centre, double size, QColor colour, double width) {
    p.setPen(strokePen(colour, width));
    p.drawLine(centre + QPointF(-size, -size), centre + QPointF(size, size));
    p.drawLine(centre + QPointF(-size, size), centre + QPointF(size, -size));
}

// A filled drive cuts its slot line out in clear mode so the background shows through, while the
// outlined drive strokes the slot in the colour.
void drawDrive(QPainter& p, QColor colour, bool filled) {
    QRectF body(2.5, 7, 19, 10);
    if (filled) {
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawRoundedRect(body, 2.5, 2.5);
        p.setBrush(Qt::NoBrush);
        p.save();
        p.setCompositionMode(QPainter::CompositionMode_Clear);
        p.setPen(strokePen(Qt::black, 1.4));
        p.drawLine(QPointF(5.5, 12), QPointF(11, 12));
        p.restore();
    } else {
        p.setPen(strokePen(colour, 1.6));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(body, 2.5, 2.5);
        p.drawLine(QPointF(5.5, 12), QPointF(11, 12));
    }
}

void drawEllipsis(QPainter& p, QPointF centre, QColor colour) {
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    for (double dx : {-3.4, 0.0, 3.4}) p.drawEllipse(centre + QPointF(dx, 0), 1.35, 1.35);
}

void drawSmallLock(QPainter& p, QPointF centre, QColor colour) {
    p.setPen(strokePen(colour, 1.5));
    p.setBrush(Qt::NoBrush);
    // Qt arc angles are in sixteenths of a degree: start 0 with span 180 * 16 is the upper half,
    // the shackle.
    p.drawArc(QRectF(centre.x() - 2.3, centre.y() - 5.2, 4.6, 5.2), 0, 180 * 16);
    p.drawLine(centre + QPointF(-2.3, -2.6), centre + QPointF(-2.3, -1.2));
    p.drawLine(centre + QPointF(2.3, -2.6), centre + QPointF(2.3, -1.2));
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawRoundedRect(QRectF(centre.x() - 3.6, centre.y() - 1.4, 7.2, 5.4), 1.2, 1.2);
}

// Head disc and shoulders; the body is a cubic curve closed by a straight bottom edge that lies 15
// units times scale below the head's centre.
void drawPerson(QPainter& p, QColor colour, QPointF head, double scale) {
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawEllipse(head, 4.2 * scale, 4.2 * scale);
    QPainterPath body;
    const QPointF base = head + QPointF(0, 6 * scale);
    body.moveTo(base + QPointF(-7.5 * scale, 9 * scale));
    body.cubicTo(base + QPointF(-7.5 * scale, 1 * scale), base + QPointF(7.5 * scale, 1 * scale),
                 base + QPointF(7.5 * scale, 9 * scale));
    body.closeSubpath();
    p.drawPath(body);
}

void drawArrows(QPainter& p, QColor colour) {
    // Two arcs chasing each other round the centre, each with an arrow head.
    const QRectF ring(4, 4, 16, 16);
    p.setPen(strokePen(colour, 2.2));
    p.setBrush(Qt::NoBrush);
    // Each arc spans 130 degrees, one starting at 30 and one at 210, leaving two 50-degree gaps
    // where the heads sit.
    p.drawArc(ring, 30 * 16, 130 * 16);
    p.drawArc(ring, 210 * 16, 130 * 16);
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    QPainterPath head;
    head.moveTo(20.8, 9.2);
    head.lineTo(15.4, 8.4);
    head.lineTo(19.6, 4.6);
    head.closeSubpath();
    p.drawPath(head);
    // The second head is the first rotated 180 degrees about the grid centre (12, 12), so it sits
    // at the opposite gap.
    QTransform half;
    half.translate(12, 12).rotate(180).translate(-12, -12);
    p.drawPath(half.map(head));
}

void paintSymbol(QPainter& p, Symbol symbol, QColor colour) {
    // Coordinates are in grid units; the scale set by drawSymbol turns them into pixels.
    switch (symbol) {
        case Symbol::lockFill: {
            p.setPen(strokePen(colour, 2.2));
            p.setBrush(Qt::NoBrush);
            p.drawArc(QRectF(7.5, 3, 9, 11), 0, 180 * 16);
            p.drawLine(QPointF(7.5, 8.5), QPointF(7.5, 11));
            p.drawLine(QPointF(16.5, 8.5), QPointF(16.5, 11));
            p.setPen(Qt::NoPen);
            p.setBrush(colour);
            p.drawRoundedRect(QRectF(5, 10.5, 14, 11), 2, 2);
            break;
        }
        case Symbol::pauseCircle: {
            p.setPen(strokePen(colour, 1.8));
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(QRectF(2.5, 2.5, 19, 19));
            p.setPen(strokePen(colour, 2.4));
            p.drawLine(QPointF(9.6, 8), QPointF(9.6, 16));
            p.drawLine(QPointF(14.4, 8), QPointF(14.4, 16));
            break;
        }
        case Symbol::checkmarkCircleFill: {
            p.setPen(Qt::NoPen);
            p.setBrush(colour);
            p.drawEllipse(QRectF(2, 2, 20, 20));
            // The check is erased out of the filled disc rather than drawn over it, so it shows
            // whatever lies behind the image.
            p.save();
            p.setCompositionMode(QPainter::CompositionMode_Clear);
            drawCheck(p, QPointF(12, 12.4), 9, Qt::black, 2.4);
            p.restore();
            break;
        }
        case Symbol::exclamationmarkTriangleFill: {
            QPainterPath triangle;
            triangle.moveTo(12, 2.5);
            triangle.lineTo(22.5, 21);
            triangle.lineTo(1.5, 21);
            triangle.closeSubpath();
            p.setPen(strokePen(colour, 1.5));
            p.setBrush(colour);
            p.drawPath(triangle);
            p.save();
            p.setCompositionMode(QPainter::CompositionMode_Clear);
            p.setPen(strokePen(Qt::black, 2.4));
            p.drawLine(QPointF(12, 9), QPointF(12, 14.2));
            p.setPen(Qt::NoPen);
            p.setBrush(Qt::black);
            p.drawEllipse(QPointF(12, 17.6), 1.4, 1.4);
            p.restore();
            break;
        }
        case Symbol::personBadgeKeyFill: {
            drawPerson(p, colour, QPointF(9, 6.5), 0.95);
            badgeDisc(p, QPointF(18, 17), 5.5);
            p.setPen(strokePen(colour, 1.8));
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(QPointF(18, 14.2), 2.4, 2.4);
            p.drawLine(QPointF(18, 16.6), QPointF(18, 22.2));
            p.drawLine(QPointF(18, 20.2), QPointF(20, 20.2));
            break;
        }
        case Symbol::personCropCircleBadgeCheckmark: {
            p.setPen(strokePen(colour, 1.6));
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(QRectF(2, 2, 18, 18));
            p.save();
            // The person is clipped to the circle so the shoulders end at the ring; the badge is
            // drawn after restore and so is not clipped.
            p.setClipRegion(QRegion(QRect(2, 2, 18, 18), QRegion::Ellipse));
            drawPerson(p, colour, QPointF(11, 8.5), 0.8);
            p.restore();
            badgeDisc(p, QPointF(18.5, 18.5), 5);
            drawCheck(p, QPointF(18.5, 18.5), 6, colour, 1.8);
            break;
        }
        case Symbol::folderFill: {
            QPainterPath folder;
            folder.moveTo(2, 6);
            folder.lineTo(2, 19);
            folder.quadTo(2, 20.5, 3.5, 20.5);
            folder.lineTo(20.5, 20.5);
            folder.quadTo(22, 20.5, 22, 19);
            folder.lineTo(22, 8.5);
            folder.quadTo(22, 7, 20.5, 7);
            folder.lineTo(11, 7);
            folder.lineTo(9, 4.5);
            folder.lineTo(3.5, 4.5);
            folder.quadTo(2, 4.5, 2, 6);
            p.setPen(Qt::NoPen);
            p.setBrush(colour);
            p.drawPath(folder);
            break;
        }
        case Symbol::externaldriveBadgePlus: {
            drawDrive(p, colour, false);
            badgeDisc(p, QPointF(18.5, 18.5), 5);
            p.setPen(strokePen(colour, 1.8));
            p.drawLine(QPointF(18.5, 15), QPointF(18.5, 22));
            p.drawLine(QPointF(15, 18.5), QPointF(22, 18.5));
            break;
        }
        case Symbol::externaldriveFillBadgeCheckmark: {
            drawDrive(p, colour, true);
            badgeDisc(p, QPointF(18.5, 18.5), 5);
            drawCheck(p, QPointF(18.5, 18.8), 6.4, colour, 1.8);
            break;
        }
        case Symbol::externaldriveFillBadgeExclamationmark: {
            drawDrive(p, colour, true);
            badgeDisc(p, QPointF(18.5, 18.5), 5);
            p.setPen(strokePen(colour, 2.0));
            p.drawLine(QPointF(18.5, 14.2), QPointF(18.5, 18.2));
            p.setPen(Qt::NoPen);
            p.setBrush(colour);
            p.drawEllipse(QPointF(18.5, 21.2), 1.15, 1.15);
            break;
        }
        case Symbol::externaldriveBadgeXmark: {
            drawDrive(p, colour, false);
            badgeDisc(p, QPointF(18.5, 18.5), 5);
            drawCross(p, QPointF(18.5, 18.5), 2.6, colour, 1.8);
            break;
        }
        case Symbol::externaldriveBadgeEllipsis: {
            drawDrive(p, colour, false);
            badgeDisc(p, QPointF(18.5, 18.5), 5);
            drawEllipsis(p, QPointF(18.5, 18.8), colour);
            break;
        }
        case Symbol::externaldriveFillBadgeEllipsis: {
            drawDrive(p, colour, true);
            badgeDisc(p, QPointF(18.5, 18.5), 5);
            drawEllipsis(p, QPointF(18.5, 18.8), colour);
            break;
        }
        case Symbol::externaldriveBadgeLock: {
            drawDrive(p, colour, false);
            badgeDisc(p, QPointF(18.5, 18.5), 5);
            drawSmallLock(p, QPointF(18.5, 19), colour);
            break;
        }
        case Symbol::arrowTriangle2Circlepath: {
            drawArrows(p, colour);
            break;
        }
    }
}

}  // namespace

QImage drawSymbol(Symbol symbol, int side, QColor colour, double rotationDegrees) {
    // Premultiplied ARGB filled transparent, so areas cleared by badges and cut-outs stay
    // see-through.
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // Maps the 24-unit grid to side pixels; side 16 gives a factor of 2/3.
    p.scale(side / kGrid, side / kGrid);
    // Rotation is about the grid centre so the symbol turns in place; 0 skips the transforms.
    if (rotationDegrees != 0) {
        p.translate(kGrid / 2, kGrid / 2);
        p.rotate(rotationDegrees);
        p.translate(-kGrid / 2, -kGrid / 2);
    }
    paintSymbol(p, symbol, colour);
    return image;
}

QIcon symbolIcon(Symbol symbol, QColor colour, int side) {
    QIcon icon;
    // Two pixmaps, at side and at twice side, let QIcon pick the sharper one on high-density
    // screens.
    icon.addPixmap(QPixmap::fromImage(drawSymbol(symbol, side, colour)));
    icon.addPixmap(QPixmap::fromImage(drawSymbol(symbol, side * 2, colour)));
    return icon;
}

QImage drawLogo(double scale) {
    // The image is 151 by 50 units times scale, rounded by toSize; all drawing below uses those
    // units.
    const QSizeF size(151 * scale, 50 * scale);
    QImage image(size.toSize(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(scale, scale);
    // A cloud over a crate, then the word mark.
    QLinearGradient fill(QPointF(4, 8), QPointF(44, 44));
    fill.setColorAt(0, QColor(0x5e, 0xc8, 0xff));
    fill.setColorAt(1, QColor(0x1f, 0x7a, 0xe0));
    QPainterPath cloud;
    cloud.setFillRule(Qt::WindingFill);
    cloud.addEllipse(QRectF(6, 14, 16, 16));
    cloud.addEllipse(QRectF(14, 7, 20, 20));
    cloud.addEllipse(QRectF(27, 14, 16, 16));
    cloud.addRoundedRect(QRectF(10, 20, 30, 10), 5, 5);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    // simplified() merges the overlapping ellipses and rectangle into one outline, so the gradient
    // fills the cloud as a single shape.
    p.drawPath(cloud.simplified());
    p.setBrush(QColor(0xf2, 0xf6, 0xfa));
    p.drawRoundedRect(QRectF(13, 27, 24, 16), 2.5, 2.5);
    p.setPen(QPen(QColor(0x1f, 0x7a, 0xe0), 1.6));
    p.drawLine(QPointF(13, 32.5), QPointF(37, 32.5));
    p.drawLine(QPointF(22, 36.5), QPointF(28, 36.5));
    QFont font;
    font.setBold(true);
    // The largest size at which the word fits beside the mark.
    for (int pixels = 19; pixels > 8; --pixels) {
        font.setPixelSize(pixels);
        if (QFontMetricsF(font).horizontalAdvance(QStringLiteral("Nimbuscrate")) <= 99) break;
    }
    p.setFont(font);
    p.setPen(Qt::white);
    // The text box starts at 49 and is 102 wide, ending at the image's right edge at 151.
    p.drawText(QRectF(49, 0, 102, 50), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Nimbuscrate"));
    return image;
}

QImage drawTrayImage(Symbol symbol, double rotationDegrees, int side, bool dimmed) {
    // Always the same light colour; dimmed lowers only the alpha, from 255 to 110.
    return drawSymbol(symbol, side, QColor(0xe8, 0xee, 0xf4, dimmed ? 110 : 255), rotationDegrees);
}

}  // namespace nimbuscrate
