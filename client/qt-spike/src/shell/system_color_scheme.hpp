#pragma once

// Whether the desktop asks for a dark colour scheme, followed live, for the window's palette.
// The desktop portal's appearance setting decides while it states a preference; without a
// portal, or with no preference, the application palette's window colour does (dark when its
// lightness is below the middle), read again on every palette change.

#include <QtCore/QObject>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusVariant>
#include <QtQml/qqmlregistration.h>
#include <optional>

namespace zb::shell {

class SystemColorScheme : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(bool dark READ dark NOTIFY darkChanged)

 public:
  // On the session bus.
  explicit SystemColorScheme(QObject* parent = nullptr);
  // On the given bus (the tests' private one).
  explicit SystemColorScheme(const QDBusConnection& bus, QObject* parent = nullptr);

  bool dark() const { return dark_; }

  // Fixes the scheme for a test: from then on neither the portal nor the palette moves it.
  Q_INVOKABLE void override_dark(bool dark);

 Q_SIGNALS:
  void darkChanged();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private Q_SLOTS:
  void on_read_reply(const QDBusMessage& reply);
  void on_setting_changed(const QString& name_space, const QString& key,
                          const QDBusVariant& value);

 private:
  // The portal's preference: true dark, false light, none for no preference (or no portal).
  using Preference = std::optional<bool>;

  void follow_portal();
  void apply(Preference preference);
  void update();

  QDBusConnection bus_;
  Preference portal_;
  bool overridden_ = false;
  bool dark_ = false;
};

}  // namespace zb::shell
