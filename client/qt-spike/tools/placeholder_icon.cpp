// Writes the program's placeholder icon: a plain 256 x 256 PNG at the path it is given.

#include <QtGui/QColor>
#include <QtGui/QImage>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zembrik-placeholder-icon OUTPUT.png\n");
    return 64;
  }
  QImage icon(256, 256, QImage::Format_ARGB32);
  icon.fill(QColor(0x4D, 0xA3, 0xFF));
  return icon.save(QString::fromLocal8Bit(argv[1]), "PNG") ? 0 : 1;
}
