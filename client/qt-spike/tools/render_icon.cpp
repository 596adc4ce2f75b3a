// Renders the program's icon: the SVG drawing it is given, as a square PNG of the given size.

#include <QtCore/QString>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtSvg/QSvgRenderer>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: zembrik-render-icon DRAWING.svg SIZE OUTPUT.png\n");
    return 64;
  }
  QGuiApplication application(argc, argv);
  QSvgRenderer drawing(QString::fromLocal8Bit(argv[1]));
  const int size = std::atoi(argv[2]);
  if (!drawing.isValid() || size <= 0) {
    std::fprintf(stderr, "zembrik-render-icon: cannot read %s at size %s\n", argv[1], argv[2]);
    return 1;
  }
  QImage icon(size, size, QImage::Format_ARGB32_Premultiplied);
  icon.fill(Qt::transparent);
  QPainter painter(&icon);
  painter.setRenderHint(QPainter::Antialiasing);
  drawing.render(&painter);
  painter.end();
  return icon.save(QString::fromLocal8Bit(argv[3]), "PNG") ? 0 : 1;
}
