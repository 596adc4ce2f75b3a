/*
 * Keeps at most one Qt translator installed and swaps it when the language changes. installed_ is
 * non-empty exactly while translator_ is installed, and both the swap and the destructor go by it
 * to know whether there is one to remove.
 */
#include "qt_translations.hpp"

#include <QtCore/QCoreApplication>
#include <QtCore/QLibraryInfo>
#include <QtCore/QLocale>
#include <QtQml/QQmlEngine>

namespace zb::shell {

QtTranslations::~QtTranslations() {
  if (!installed_.isEmpty()) QCoreApplication::removeTranslator(&translator_);
}

bool QtTranslations::use(const QString& language) {
  const QString wanted = language == QLatin1String("en") ? QString() : QStringLiteral("ru");
  if (wanted == installed_) return true;
  if (!installed_.isEmpty()) QCoreApplication::removeTranslator(&translator_);
  // Cleared before loading, so a failed load leaves "" and the next call for Russian tries again.
  installed_.clear();
  bool loaded = true;
  if (!wanted.isEmpty()) {
    // "qt_ru" names Qt's catalogue of its modules, each loaded from its own file.
    loaded = translator_.load(QLocale(wanted), QStringLiteral("qt"), QStringLiteral("_"),
                              QLibraryInfo::path(QLibraryInfo::TranslationsPath));
    if (loaded && QCoreApplication::installTranslator(&translator_)) installed_ = wanted;
  }
  // qmlEngine gives null for an object that no QML engine created.
  if (QQmlEngine* engine = qmlEngine(this)) engine->retranslate();
  return loaded;
}

}  // namespace zb::shell
