#include "rounded_frame.hpp"

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <algorithm>
#include <vector>

namespace zb::chat {

namespace {

// The point at `t` of the cubic curve from `p0` to `p3` with the control points `p1` and `p2`,
// by repeated interpolation.
QPointF curve_point(const QPointF& p0, const QPointF& p1, const QPointF& p2, const QPointF& p3,
                    qreal t) {
  const qreal u = 1 - t;
  const auto at = [t, u](qreal a, qreal b, qreal c, qreal d) {
    qreal ab = a * u + b * t;
    qreal bc = b * u + c * t;
    const qreal cd = c * u + d * t;
    ab = ab * u + bc * t;
    bc = bc * u + cd * t;
    return ab * u + bc * t;
  };
  return {at(p0.x(), p1.x(), p2.x(), p3.x()), at(p0.y(), p1.y(), p2.y(), p3.y())};
}

// `path` as polygons, one per subpath, with each curve cut into as many even steps of its
// parameter as the toolkit's path difference cuts it: about one per pixel of the larger side
// of the curve's control box, from 3 to 64 points.
std::vector<QPolygonF> flattened(const QPainterPath& path) {
  std::vector<QPolygonF> polygons;
  for (int i = 0; i < path.elementCount(); ++i) {
    const QPainterPath::Element element = path.elementAt(i);
    if (element.isMoveTo() || polygons.empty()) polygons.emplace_back();
    QPolygonF& polygon = polygons.back();
    if (!element.isCurveTo()) {
      polygon << QPointF(element);
      continue;
    }
    const QPointF from = polygon.isEmpty() ? QPointF() : polygon.last();
    const QPointF first(element);
    const QPointF second(path.elementAt(i + 1));
    const QPointF to(path.elementAt(i + 2));
    i += 2;
    const QRectF box = QPolygonF({from, first, second, to}).boundingRect();
    int points = static_cast<int>(
        std::min<float>(64, std::max(box.width(), box.height()) * (2 * qreal(3.14) / 6)));
    points = std::max(points, 3);
    for (int step = 1; step < points - 1; ++step) {
      polygon << curve_point(from, first, second, to, step * (qreal(1) / (points - 1)));
    }
    polygon << to;
  }
  return polygons;
}

}  // namespace

QPainterPath rounded_outline(const QRectF& bounds, const qreal (&radii)[4]) {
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

QPainterPath border_ring(const QPainterPath& outline, const QPainterPath& inside) {
  QPainterPath ring;
  ring.setFillRule(Qt::OddEvenFill);
  for (const QPainterPath* path : {&outline, &inside}) {
    for (const QPolygonF& polygon : flattened(*path)) ring.addPolygon(polygon);
  }
  return ring;
}

RoundedFrame::RoundedFrame(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
}

void RoundedFrame::paint(QPainter* painter) {
  painter->setRenderHint(QPainter::Antialiasing, true);
  painter->setPen(Qt::NoPen);
  const QRectF outer(0, 0, width(), height());
  const qreal border = std::clamp(border_width_, qreal(0), std::min(width(), height()) / 2);
  const QPainterPath outline = rounded_outline(outer, radii_);
  if (border <= 0) {
    painter->fillPath(outline, color_);
    return;
  }
  // The inner edge follows the outer one at the border's distance: each radius shrinks by the
  // border width, as a rounded rectangle's border does.
  const qreal inner_radii[4] = {radii_[0] - border, radii_[1] - border, radii_[2] - border,
                                radii_[3] - border};
  const QPainterPath inside =
      rounded_outline(outer.adjusted(border, border, -border, -border), inner_radii);
  painter->fillPath(inside, color_);
  painter->fillPath(border_ring(outline, inside), border_color_);
}

}  // namespace zb::chat
