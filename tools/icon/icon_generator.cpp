// Writes the application's icon for the desktop's icon theme, from the same
// drawing the running program uses: PNG files at the given sizes and one
// scalable SVG, laid out as hicolor/<size>x<size>/apps/<id>.png and
// hicolor/scalable/apps/<id>.svg under the output folder.
//
// Usage: pravex-icon-generator OUTPUT_DIR SIZE...

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgGenerator>

#include <cstdio>
#include <cstdlib>

#include "app/qt/app_icon.hpp"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR SIZE...\n", argv[0]);
        return 2;
    }
    // Nothing is shown: no display is needed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    const QString root = QString::fromLocal8Bit(argv[1]) + "/hicolor";
    const QString name = pravex::kApplicationID;

    for (int i = 2; i < argc; ++i) {
        const int size = std::atoi(argv[i]);
        if (size <= 0 || size > 4096) {
            std::fprintf(stderr, "not a size: %s\n", argv[i]);
            return 2;
        }
        const QString folder = QString("%1/%2x%2/apps").arg(root).arg(size);
        QDir().mkpath(folder);
        QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        pravex::paintApplicationIcon(painter, size);
        painter.end();
        if (!image.save(folder + "/" + name + ".png")) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(folder));
            return 1;
        }
    }

    const QString folder = root + "/scalable/apps";
    QDir().mkpath(folder);
    QSvgGenerator svg;
    svg.setFileName(folder + "/" + name + ".svg");
    svg.setSize(QSize(256, 256));
    svg.setViewBox(QRect(0, 0, 256, 256));
    svg.setTitle("Pravex");
    QPainter painter(&svg);
    pravex::paintApplicationIcon(painter, 256);
    painter.end();
    return 0;
}
