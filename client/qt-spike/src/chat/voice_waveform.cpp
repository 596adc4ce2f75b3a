#include "voice_waveform.hpp"

#include <QtGui/QPainter>
#include <algorithm>
#include <cmath>

namespace zb::chat {
namespace {

constexpr qreal kSpacing = 2;
constexpr qreal kPeakScale = 0.74;
constexpr qreal kLowestBar = 3;
constexpr qreal kHighestBar = 24;
constexpr qreal kBarRadius = 1;
constexpr qreal kUnplayedOpacity = 0.48;
constexpr qreal kFrameWidth = 2;
constexpr qreal kFrameRadius = 4;

// The drawn height of a bar of `peak`; a peak that is no number is the lowest bar.
qreal bar_height(qreal peak) {
  if (std::isnan(peak)) return kLowestBar;
  return std::clamp(peak * kPeakScale, kLowestBar, kHighestBar);
}

// How many bars, from the left, are played at `progress`: bar k is once k / 31 <= progress,
// tested as written so that bar k turns at exactly k / 31.
int played_bars(qreal progress) {
  int played = 0;
  while (played < VoiceWaveform::kBarCount &&
         played / qreal(VoiceWaveform::kBarCount - 1) <= progress)
    ++played;
  return played;
}

}  // namespace

VoiceWaveform::VoiceWaveform(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
}

void VoiceWaveform::setPeaks(const QList<qreal>& peaks) {
  if (peaks_ == peaks) return;
  peaks_ = peaks;
  Q_EMIT peaksChanged();
  update();
}

void VoiceWaveform::setProgress(qreal progress) {
  if (progress_ == progress || (std::isnan(progress_) && std::isnan(progress))) return;
  // Playback moves the progress many times a second; the picture changes only when a bar
  // turns.
  const bool turns = played_bars(progress_) != played_bars(progress);
  progress_ = progress;
  Q_EMIT progressChanged();
  if (turns) update();
}

QRectF VoiceWaveform::barRect(int bar) const {
  if (bar < 0 || bar >= kBarCount) return {};
  const qreal bar_width = std::max(qreal(0), (width() - kSpacing * (kBarCount - 1)) / kBarCount);
  const qreal peak = bar < peaks_.size() ? peaks_[bar] : 0;
  const qreal bar_tall = bar_height(peak);
  return {bar * (bar_width + kSpacing), (height() - bar_tall) / 2, bar_width, bar_tall};
}

bool VoiceWaveform::barPlayed(int bar) const {
  return bar >= 0 && bar < played_bars(progress_);
}

void VoiceWaveform::geometryChange(const QRectF& new_geometry, const QRectF& old_geometry) {
  QQuickPaintedItem::geometryChange(new_geometry, old_geometry);
  // The bars share the width and stand on the middle, so a new size is a new picture.
  if (new_geometry.size() != old_geometry.size()) update();
}

void VoiceWaveform::paint(QPainter* painter) {
  painter->setRenderHint(QPainter::Antialiasing, true);
  if (framed_) {
    // The frame lies inside the bounds, as a rectangle's border does: a pen centred half its
    // width in, with the radius its middle follows.
    const qreal inset = kFrameWidth / 2;
    painter->setPen(QPen(frame_color_, kFrameWidth));
    painter->setBrush(Qt::NoBrush);
    painter->drawRoundedRect(QRectF(0, 0, width(), height()).adjusted(inset, inset, -inset, -inset),
                             kFrameRadius - inset, kFrameRadius - inset);
  }
  painter->setPen(Qt::NoPen);
  const int played = played_bars(progress_);
  for (int bar = 0; bar < kBarCount; ++bar) {
    const QRectF rect = barRect(bar);
    if (rect.isEmpty()) continue;
    painter->setOpacity(bar < played ? 1 : kUnplayedOpacity);
    painter->setBrush(bar < played ? played_color_ : unplayed_color_);
    painter->drawRoundedRect(rect, kBarRadius, kBarRadius);
  }
}

}  // namespace zb::chat
