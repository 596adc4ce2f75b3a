/*
 * Lays a text out with QTextLayout and reports, for each glyph of the finished runs, the font Qt
 * settled on after fallback.
 */
#include "support/glyph_probe.hpp"

#include <QtGui/QFont>
#include <QtGui/QFontInfo>
#include <QtGui/QGlyphRun>
#include <QtGui/QRawFont>
#include <QtGui/QTextLayout>

namespace zb::test {

QString GlyphProbe::resolved_family(const QString& family) const {
  return QFontInfo(QFont(family)).family();
}

QVariantList GlyphProbe::glyphs(const QString& text, const QString& family) const {
  QTextLayout layout(text, QFont(family));
  // The layout has glyph runs only once a line exists, and lines can be created only between these
  // two calls.
  layout.beginLayout();
  layout.createLine();
  layout.endLayout();
  QVariantList found;
  for (const QGlyphRun& run : layout.glyphRuns()) {
    for (const quint32 glyph : run.glyphIndexes()) {
      // Glyph index 0 is a font's missing-glyph slot.
      found.append(QVariantMap{{QStringLiteral("text"), text},
                               {QStringLiteral("family"), run.rawFont().familyName()},
                               {QStringLiteral("found"), glyph != 0}});
    }
  }
  return found;
}

}  // namespace zb::test
