// The bubble frame's border: the ring it fills draws exactly the pixels of the outline with
// the inside taken away, for the corners that bubbles have (whole, group and clamped radii),
// both border widths and the screen scales the program meets.

#include <gtest/gtest.h>

#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

#include "chat/rounded_frame.hpp"

namespace zb::chat {
namespace {

struct Shape {
  const char* name;
  QRectF bounds;
  qreal radii[4];
  qreal border;
  qreal scale;
};

// `path` filled antialiased on a transparent image of the shape's size at its scale.
QImage filled(const Shape& shape, const QPainterPath& path) {
  const QSize size = (shape.bounds.size() * shape.scale).toSize() + QSize(2, 2);
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.scale(shape.scale, shape.scale);
  painter.fillPath(path, QColor(0xFF, 0x6B, 0x78));
  return image;
}

TEST(RoundedFrameTest, TheBorderRingFillsThePixelsOfTheOutlineLessTheInside) {
  const Shape shapes[] = {
      {"a single bubble", {0, 0, 240, 58}, {16, 16, 16, 16}, 1, 1},
      {"the first of a group, own", {0, 0, 310, 68}, {16, 16, 16, 6}, 1, 1},
      {"a middle one, focused", {0, 0, 48, 41}, {6, 16, 6, 16}, 2, 1},
      {"a failed one at a fractional width", {0, 0, 448.7, 120.5}, {16, 6, 16, 16}, 2, 1},
      {"radii clamped to half the height", {0, 0, 96, 20}, {16, 16, 16, 16}, 1, 1},
      {"a screen at one and a half", {0, 0, 360, 74}, {16, 16, 6, 16}, 2, 1.5},
      {"a screen at one and a quarter", {0, 0, 420, 82}, {6, 16, 16, 16}, 1, 1.25},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const QPainterPath outline = rounded_outline(shape.bounds, shape.radii);
    const qreal inner[4] = {shape.radii[0] - shape.border, shape.radii[1] - shape.border,
                            shape.radii[2] - shape.border, shape.radii[3] - shape.border};
    const QPainterPath inside = rounded_outline(
        shape.bounds.adjusted(shape.border, shape.border, -shape.border, -shape.border), inner);
    const QImage ring = filled(shape, border_ring(outline, inside));
    EXPECT_EQ(ring, filled(shape, outline.subtracted(inside)));
    // A control: the ring is not the whole outline.
    EXPECT_NE(ring, filled(shape, outline));
  }
}

}  // namespace
}  // namespace zb::chat
