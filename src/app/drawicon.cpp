// Draws the program icon, the die of vardis.xpm, at any size as a PNG for the icon theme.
// Measures are in the XPM's 32-pixel grid, so every size shows the same die.

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QString>

#include <cstdio>
#include <cstdlib>

namespace {

void drawDie(QPainter &painter)
{
    painter.setPen(Qt::NoPen);
    // The shadow below and to the right.
    painter.setBrush(QColor(0x80, 0x80, 0x80));
    painter.drawRoundedRect(QRectF(4, 4, 27, 26), 4, 4);
    // The face with its black edge.
    painter.setBrush(Qt::black);
    painter.drawRoundedRect(QRectF(1, 1, 27, 27), 4, 4);
    painter.setBrush(Qt::white);
    painter.drawRoundedRect(QRectF(2, 2, 25, 25), 3.5, 3.5);
    // Five pips: four black corners, the centre red.
    painter.setBrush(Qt::black);
    for (const QPointF centre :
         {QPointF(7.5, 8.5), QPointF(20.5, 8.5), QPointF(7.5, 20.5), QPointF(20.5, 20.5)})
        painter.drawEllipse(centre, 2.6, 2.6);
    painter.setBrush(QColor(0xc0, 0x00, 0x00));
    painter.drawEllipse(QPointF(14.5, 14.5), 2.6, 2.6);
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 3) {
        std::fputs("usage: vardis-drawicon SIZE OUTPUT.png\n", stderr);
        return 2;
    }
    const int size = std::atoi(argv[1]);
    if (size < 16 || size > 1024) {
        std::fputs("vardis-drawicon: SIZE is from 16 to 1024\n", stderr);
        return 2;
    }
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.scale(size / 32.0, size / 32.0);
        drawDie(painter);
    }
    if (!image.save(QString::fromLocal8Bit(argv[2]), "PNG")) {
        std::fprintf(stderr, "vardis-drawicon: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
