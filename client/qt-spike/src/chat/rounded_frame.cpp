#include "rounded_frame.hpp"

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <algorithm>

namespace zb::chat {
namespace {

// The outline of `bounds` with the four corner radii (top-left, top-right, bottom-left,
// bottom-right), each at most half the shorter side and never negative.
QPainterPath rounded_path(const QRectF& bounds, const qreal (&radii)[4]) {
  QPainterPath path;
  if (bounds.width() <= 0 || bounds.height() <= 0) return path;
  const qreal limit = std::min(bounds.width(), bounds.height()) / 2;
  const auto clamp = [limit](qreal radius) { return std::clamp(radius, qreal(0), limit); };
  const qreal top_left = clamp(radii[0]);
  const qreal top_right = clamp(radii[1]);
  const qreal bottom_left = clamp(radii[2]);
  const qreal bottom_right = clamp(radii[3]);
  const qreal left = bounds.left();
  const qreal top = bounds.top();
  const qreal right = bounds.right();
  const qreal bottom = bounds.bottom();

  path.moveTo(left + top_left, top);
  path.lineTo(right - top_right, top);
  path.arcTo(right - 2 * top_right, top, 2 * top_right, 2 * top_right, 90, -90);
  path.lineTo(right, bottom - bottom_right);
  path.arcTo(right - 2 * bottom_right, bottom - 2 * bottom_right, 2 * bottom_right,
             2 * bottom_right, 0, -90);
  path.lineTo(left + bottom_left, bottom);
  path.arcTo(left, bottom - 2 * bottom_left, 2 * bottom_left, 2 * bottom_left, 270, -90);
  path.lineTo(left, top + top_left);
  path.arcTo(left, top, 2 * top_left, 2 * top_left, 180, -90);
  path.closeSubpath();
  return path;
}

}  // namespace

RoundedFrame::RoundedFrame(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
}

void RoundedFrame::paint(QPainter* painter) {
  painter->setRenderHint(QPainter::Antialiasing, true);
  painter->setPen(Qt::NoPen);
  const QRectF outer(0, 0, width(), height());
  const qreal border = std::clamp(border_width_, qreal(0), std::min(width(), height()) / 2);
  const QPainterPath outline = rounded_path(outer, radii_);
  if (border <= 0) {
    painter->fillPath(outline, color_);
    return;
  }
  // The inner edge follows the outer one at the border's distance: each radius shrinks by the
  // border width, as a rounded rectangle's border does.
  const qreal inner_radii[4] = {radii_[0] - border, radii_[1] - border, radii_[2] - border,
                                radii_[3] - border};
  const QPainterPath inside =
      rounded_path(outer.adjusted(border, border, -border, -border), inner_radii);
  painter->fillPath(inside, color_);
  painter->fillPath(outline.subtracted(inside), border_color_);
}

}  // namespace zb::chat
