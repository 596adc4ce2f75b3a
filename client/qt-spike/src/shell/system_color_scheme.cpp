/*
 * Merges two sources, the portal's setting and the application palette, into one dark flag. Portal
 * answers and change signals go through preference_of and apply into portal_, palette changes
 * arrive through the event filter, and both paths end in update, which recomputes the flag and
 * signals only a real change. Once override_dark has run, update does nothing, though portal_ is
 * still recorded.
 */
#include "shell/system_color_scheme.hpp"

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusPendingCall>
#include <QtDBus/QDBusVariant>
#include <QtGui/QGuiApplication>
#include <QtGui/QPalette>

namespace zb::shell {
namespace {

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kSettingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kAppearance = QStringLiteral("org.freedesktop.appearance");
const QString kColorScheme = QStringLiteral("color-scheme");

// The appearance value inside its variants (Read wraps it once more than SettingChanged):
// 1 dark, 2 light, 0 no preference. Anything else is malformed and counts as light.
std::optional<bool> preference_of(QVariant value) {
  // Two rounds cover both shapes: a Read answer holding variant(variant(uint 1)) takes both and
  // gives dark, a signal's variant(uint 1) takes one. The bound leaves anything nested deeper as a
  // variant, which the type check below turns into light.
  for (int depth = 0; depth < 2 && value.metaType() == QMetaType::fromType<QDBusVariant>();
       ++depth)
    value = value.value<QDBusVariant>().variant();
  if (value.metaType() != QMetaType::fromType<uint>()) return false;
  switch (value.toUInt()) {
    case 0: return std::nullopt;
    case 1: return true;
    default: return false;
  }
}

bool palette_is_dark() {
  // The palette belongs to QGuiApplication; with a plain core application, or none, the scheme
  // counts as light.
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return false;
  return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

}  // namespace

SystemColorScheme::SystemColorScheme(QObject* parent)
    : SystemColorScheme(QDBusConnection::sessionBus(), parent) {}

SystemColorScheme::SystemColorScheme(const QDBusConnection& bus, QObject* parent)
    : QObject(parent), bus_(bus) {
  if (QCoreApplication* application = QCoreApplication::instance())
    application->installEventFilter(this);
  // Set without a signal, as nothing can be connected during construction; this value holds until
  // the portal answers.
  dark_ = palette_is_dark();
  follow_portal();
}

void SystemColorScheme::follow_portal() {
  if (!bus_.isConnected()) return;
  // Subscribed before the read is sent, so a change made between the two is not missed.
  bus_.connect(kPortalService, kPortalPath, kSettingsInterface, QStringLiteral("SettingChanged"),
               this, SLOT(on_setting_changed(QString, QString, QDBusVariant)));
  // Asked without waiting, so the first frame never waits for the bus; the answer repaints.
  QDBusMessage read = QDBusMessage::createMethodCall(kPortalService, kPortalPath,
                                                     kSettingsInterface, QStringLiteral("Read"));
  read << kAppearance << kColorScheme;
  bus_.callWithCallback(read, this, SLOT(on_read_reply(QDBusMessage)));
}

void SystemColorScheme::on_read_reply(const QDBusMessage& reply) {
  // An error answer (no portal, or a portal without the setting) states no preference.
  if (reply.type() != QDBusMessage::ReplyMessage) return apply(std::nullopt);
  const QList<QVariant> arguments = reply.arguments();
  // An answer without exactly one argument is malformed and gives an engaged false, so light wins
  // over the palette, unlike the empty preference of an error answer.
  apply(arguments.size() == 1 ? preference_of(arguments.first()) : Preference(false));
}

void SystemColorScheme::on_setting_changed(const QString& name_space, const QString& key,
                                           const QDBusVariant& value) {
  if (name_space == kAppearance && key == kColorScheme)
    apply(preference_of(QVariant::fromValue(value)));
}

void SystemColorScheme::apply(Preference preference) {
  portal_ = preference;
  update();
}

bool SystemColorScheme::eventFilter(QObject* watched, QEvent* event) {
  // A filter on the application object sees the events of other objects too, hence the check of
  // the receiver.
  if (watched == QCoreApplication::instance() && event->type() == QEvent::ApplicationPaletteChange)
    update();
  return QObject::eventFilter(watched, event);
}

void SystemColorScheme::update() {
  if (overridden_) return;
  // A stated preference wins; without one, a window lightness of 127 gives dark and 128 gives
  // light.
  const bool dark = portal_.value_or(palette_is_dark());
  if (dark == dark_) return;
  dark_ = dark;
  Q_EMIT darkChanged();
}

void SystemColorScheme::override_dark(bool dark) {
  // Set before the comparison, so the scheme is pinned even when the value stays the same.
  overridden_ = true;
  if (dark == dark_) return;
  dark_ = dark;
  Q_EMIT darkChanged();
}

}  // namespace zb::shell
