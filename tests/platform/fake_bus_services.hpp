#pragma once

// Small stand-ins for the desktop's services on a private bus: a notification server and a
// polkit authority, each on a connection of its own. They answer on the thread that made
// them, so a test spins its event loop (test::spin_until) while a call is under way.

#include <QtCore/QMap>
#include <QtCore/QStringList>
#include <QtCore/QVariantMap>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusVirtualObject>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zb::platform::testing {

// Owns `service` on the bus at `address` and answers every call to `path` through answer().
class FakeBusService : public QDBusVirtualObject {
 public:
  FakeBusService(const std::string& address, const QString& service, const QString& path);
  ~FakeBusService() override;
  FakeBusService(const FakeBusService&) = delete;
  FakeBusService& operator=(const FakeBusService&) = delete;

  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

 protected:
  // Replies to `message` or leaves it unanswered; false for a method it does not know.
  virtual bool answer(const QDBusMessage& message, QDBusConnection& connection) = 0;
  mutable std::mutex mutex_;

 private:
  QString connection_name_;
  QString service_;
  QString path_;
};

struct NotifyRequest {
  QString app_name;
  uint replaces_id = 0;
  QString app_icon;
  QString summary;
  QString body;
  QStringList actions;
  QVariantMap hints;
  int expire_timeout = 0;
};

// org.freedesktop.Notifications: lists `capabilities` and records each Notify; a silent one
// never answers.
class FakeNotificationServer final : public FakeBusService {
 public:
  enum class Mode { answering, silent };
  FakeNotificationServer(const std::string& address, QStringList capabilities,
                         Mode mode = Mode::answering);
  std::vector<NotifyRequest> requests() const;
  int calls() const;

 private:
  bool answer(const QDBusMessage& message, QDBusConnection& connection) override;
  QStringList capabilities_;
  Mode mode_;
  int calls_ = 0;
  std::vector<NotifyRequest> requests_;
};

struct CheckRequest {
  QString subject_kind;
  QVariantMap subject;
  QString action_id;
  QMap<QString, QString> details;
  uint flags = 0;
  QString cancellation_id;
};

// org.freedesktop.PolicyKit1.Authority: EnumerateActions lists `registered` (or fails when
// `listing_fails`), CheckAuthorization gives the next scripted answer, `delay` after it was
// asked, and is recorded (a silent answer never comes, as from a user who walked away), and
// CancelCheckAuthorization records the id it cancels.
class FakePolkitAuthority final : public FakeBusService {
 public:
  enum class Answer { authorized, not_authorized, challenge, error, silent };
  FakePolkitAuthority(const std::string& address, QStringList registered,
                      bool listing_fails = false);
  void script(Answer answer, std::chrono::milliseconds delay = {});
  std::vector<CheckRequest> checks() const;
  std::vector<QString> cancellations() const;

 private:
  bool answer(const QDBusMessage& message, QDBusConnection& connection) override;
  QStringList registered_;
  bool listing_fails_;
  std::deque<std::pair<Answer, std::chrono::milliseconds>> answers_;
  std::vector<CheckRequest> checks_;
  std::vector<QString> cancellations_;
};

}  // namespace zb::platform::testing
