#pragma once

// A filled rectangle with a radius of its own at each corner and an inner border, painted with
// antialiased edges whatever the scene graph: the frame of a message bubble, whose corners
// differ where a bubble faces another one of its group. Each radius is clamped to half the
// shorter side; the border lies inside the bounds, and the fill inside the border.

#include <QtGui/QColor>
#include <QtGui/QPainterPath>
#include <QtQml/qqmlregistration.h>
#include <QtQuick/QQuickPaintedItem>

namespace zb::chat {

// The outline of `bounds` with the four corner radii (top-left, top-right, bottom-left,
// bottom-right), each at most half the shorter side and never negative.
QPainterPath rounded_outline(const QRectF& bounds, const qreal (&radii)[4]);

// The area of `outline` outside `inside`, a shape within it: the two outlines cut into polygons
// as the toolkit's path difference cuts their curves, filled by the odd-even rule. It fills the
// pixels of `outline.subtracted(inside)` without the cost of computing that difference.
QPainterPath border_ring(const QPainterPath& outline, const QPainterPath& inside);

class RoundedFrame : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(qreal topLeftRadius READ topLeftRadius WRITE setTopLeftRadius NOTIFY shapeChanged)
  Q_PROPERTY(qreal topRightRadius READ topRightRadius WRITE setTopRightRadius NOTIFY shapeChanged)
  Q_PROPERTY(
      qreal bottomLeftRadius READ bottomLeftRadius WRITE setBottomLeftRadius NOTIFY shapeChanged)
  Q_PROPERTY(qreal bottomRightRadius READ bottomRightRadius WRITE setBottomRightRadius NOTIFY
                 shapeChanged)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY shapeChanged)
  Q_PROPERTY(QColor borderColor READ borderColor WRITE setBorderColor NOTIFY shapeChanged)
  Q_PROPERTY(qreal borderWidth READ borderWidth WRITE setBorderWidth NOTIFY shapeChanged)

 public:
  explicit RoundedFrame(QQuickItem* parent = nullptr);

  qreal topLeftRadius() const { return radii_[0]; }
  qreal topRightRadius() const { return radii_[1]; }
  qreal bottomLeftRadius() const { return radii_[2]; }
  qreal bottomRightRadius() const { return radii_[3]; }
  QColor color() const { return color_; }
  QColor borderColor() const { return border_color_; }
  qreal borderWidth() const { return border_width_; }

  void setTopLeftRadius(qreal radius) { set(radii_[0], radius); }
  void setTopRightRadius(qreal radius) { set(radii_[1], radius); }
  void setBottomLeftRadius(qreal radius) { set(radii_[2], radius); }
  void setBottomRightRadius(qreal radius) { set(radii_[3], radius); }
  void setColor(const QColor& color) { set(color_, color); }
  void setBorderColor(const QColor& color) { set(border_color_, color); }
  void setBorderWidth(qreal width) { set(border_width_, width); }

  void paint(QPainter* painter) override;

 Q_SIGNALS:
  void shapeChanged();

 private:
  // Radii in the order top-left, top-right, bottom-left, bottom-right.
  qreal radii_[4] = {0, 0, 0, 0};
  QColor color_ = Qt::white;
  QColor border_color_ = Qt::transparent;
  qreal border_width_ = 0;

  template <class Value>
  void set(Value& stored, const Value& value) {
    if (stored == value) return;
    stored = value;
    Q_EMIT shapeChanged();
    update();
  }
};

}  // namespace zb::chat
