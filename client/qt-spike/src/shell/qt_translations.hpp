#pragma once

// Qt's own texts (the file dialogs, standard buttons) in the interface's language: the
// translations that Qt installs for it, loaded into the application and the QML engine when
// the language changes. English needs none.

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QTranslator>
#include <QtQml/qqmlregistration.h>

namespace zb::shell {

class QtTranslations : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;
  ~QtTranslations() override;

  // Shows Qt's texts in `language` ("ru" or "en"; anything else reads as Russian, as the
  // interface does); false when Qt has no translation for it installed.
  Q_INVOKABLE bool use(const QString& language);
  // The language whose translation is installed, "" for none.
  Q_INVOKABLE QString installed() const { return installed_; }

 private:
  QTranslator translator_;
  QString installed_;
};

}  // namespace zb::shell
