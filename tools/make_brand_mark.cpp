// Draws the Mealbrook wordmark (811 x 200, RGBA, transparent background) for the window header.
// Run once with QT_QPA_PLATFORM=offscreen: make_brand_mark assets/mealbrook_mark.png
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc < 2) return 2;
    QImage img(811, 200, QImage::Format_RGBA8888);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);

    // The mark: a teal tile holding a receipt with a torn edge and an amber line.
    const QColor teal(0x0F, 0x76, 0x6E), amber(0xF5, 0x9E, 0x0B), paper(0xF8, 0xFA, 0xFC);
    p.setPen(Qt::NoPen);
    p.setBrush(teal);
    p.drawRoundedRect(QRectF(8, 8, 184, 184), 40, 40);
    QPainterPath receipt;
    receipt.moveTo(58, 40);
    receipt.lineTo(142, 40);
    receipt.lineTo(142, 150);
    for (int i = 0; i < 6; ++i) {
        const double x = 142 - (i + 0.5) * 14;
        receipt.lineTo(x, i % 2 ? 150 : 162);
    }
    receipt.lineTo(58, 150);
    receipt.closeSubpath();
    p.setBrush(paper);
    p.drawPath(receipt);
    p.setBrush(teal);
    for (int i = 0; i < 3; ++i) p.drawRoundedRect(QRectF(72, 60 + i * 20, i == 1 ? 40 : 56, 8), 4, 4);
    p.setBrush(amber);
    p.drawRoundedRect(QRectF(72, 122, 56, 10), 5, 5);

    // The name.
    QFont f("DejaVu Sans", 10, QFont::Bold);
    f.setPixelSize(92);
    f.setLetterSpacing(QFont::AbsoluteSpacing, -2);
    p.setFont(f);
    p.setPen(paper);
    p.drawText(QRectF(222, 0, 589, 176), Qt::AlignLeft | Qt::AlignVCenter, "Mealbrook");
    p.setPen(Qt::NoPen);
    p.setBrush(amber);
    p.drawRoundedRect(QRectF(228, 160, 150, 10), 5, 5);
    p.end();
    return img.save(QString::fromLocal8Bit(argv[1]), "PNG") ? 0 : 1;
}
