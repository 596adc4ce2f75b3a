#pragma once

// Which installed font draws each character of a text, as Qt lays the text out with its font
// fallback, for the glyph test.

#include <QtCore/QObject>
#include <QtCore/QVariantList>

namespace zb::test {

class GlyphProbe : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  // The family Qt resolves `family` to.
  Q_INVOKABLE QString resolved_family(const QString& family) const;
  // One {text, family, found} per glyph of `text` laid out in `family`: the font that drew it
  // and whether that font has the glyph (a missing one is drawn as a box).
  Q_INVOKABLE QVariantList glyphs(const QString& text, const QString& family) const;
};

}  // namespace zb::test
