#pragma once

// The waveform of a voice note, painted by one item: 32 bars side by side, 2 apart, that share
// the item's width, each as high as its peak scaled by 0.74 and held to 3..24, centred on the
// item's middle; the bars up to the played share in one colour, the rest in another at 0.48
// opacity; and, while the seek control has focus, a frame around it all. Bar k counts as played
// when k / 31 is at most the progress. Missing, surplus or non-numeric peaks and a progress
// that is no number draw safely: a missing or non-numeric peak is the lowest bar, surplus ones
// are ignored, and no bar is played at a progress that is no number.

#include <QtCore/QList>
#include <QtCore/QRectF>
#include <QtGui/QColor>
#include <QtQml/qqmlregistration.h>
#include <QtQuick/QQuickPaintedItem>

namespace zb::chat {

class VoiceWaveform : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QList<qreal> peaks READ peaks WRITE setPeaks NOTIFY peaksChanged FINAL)
  Q_PROPERTY(qreal progress READ progress WRITE setProgress NOTIFY progressChanged FINAL)
  Q_PROPERTY(QColor playedColor READ playedColor WRITE setPlayedColor NOTIFY lookChanged FINAL)
  Q_PROPERTY(
      QColor unplayedColor READ unplayedColor WRITE setUnplayedColor NOTIFY lookChanged FINAL)
  Q_PROPERTY(QColor frameColor READ frameColor WRITE setFrameColor NOTIFY lookChanged FINAL)
  Q_PROPERTY(bool framed READ framed WRITE setFramed NOTIFY lookChanged FINAL)
  Q_PROPERTY(int barCount READ barCount CONSTANT FINAL)

 public:
  static constexpr int kBarCount = 32;

  explicit VoiceWaveform(QQuickItem* parent = nullptr);

  QList<qreal> peaks() const { return peaks_; }
  qreal progress() const { return progress_; }
  QColor playedColor() const { return played_color_; }
  QColor unplayedColor() const { return unplayed_color_; }
  QColor frameColor() const { return frame_color_; }
  bool framed() const { return framed_; }
  int barCount() const { return kBarCount; }

  void setPeaks(const QList<qreal>& peaks);
  void setProgress(qreal progress);
  void setPlayedColor(const QColor& color) { setLook(played_color_, color); }
  void setUnplayedColor(const QColor& color) { setLook(unplayed_color_, color); }
  void setFrameColor(const QColor& color) { setLook(frame_color_, color); }
  void setFramed(bool framed) { setLook(framed_, framed); }

  // Where bar `bar` is drawn, in the item's coordinates; an empty rectangle for a bar that
  // does not exist. A waveform 62 wide or narrower has bars of width 0, which draw nothing.
  Q_INVOKABLE QRectF barRect(int bar) const;
  // Whether bar `bar` is drawn as played; false for a bar that does not exist.
  Q_INVOKABLE bool barPlayed(int bar) const;

  void paint(QPainter* painter) override;

 protected:
  void geometryChange(const QRectF& new_geometry, const QRectF& old_geometry) override;

 Q_SIGNALS:
  void peaksChanged();
  void progressChanged();
  void lookChanged();

 private:
  QList<qreal> peaks_;
  qreal progress_ = 0;
  QColor played_color_ = QColor(0x4D, 0xA3, 0xFF);
  QColor unplayed_color_ = QColor(0xA9, 0xB7, 0xCB);
  QColor frame_color_ = Qt::white;
  bool framed_ = false;

  template <class Value>
  void setLook(Value& stored, const Value& value) {
    if (stored == value) return;
    stored = value;
    Q_EMIT lookChanged();
    update();
  }
};

}  // namespace zb::chat
