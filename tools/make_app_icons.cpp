// Draws the application icon (the mark's tile, without the name) at the sizes desktops look for.
// Run once with QT_QPA_PLATFORM=offscreen: make_app_icons assets/mealbrook_mark.png packaging/icons
#include <QDir>
#include <QGuiApplication>
#include <QImage>

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc < 3) return 2;
    const QImage mark(QString::fromLocal8Bit(argv[1]));
    if (mark.isNull()) return 1;
    // The tile is the mark's first square.
    const QImage tile = mark.copy(0, 0, mark.height(), mark.height());
    QDir().mkpath(QString::fromLocal8Bit(argv[2]));
    for (int size : {16, 24, 32, 48, 64, 128, 256}) {
        const QString file = QString::fromLocal8Bit(argv[2]) + QString("/%1.png").arg(size);
        if (!tile.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation).save(file, "PNG")) return 1;
    }
    return 0;
}
