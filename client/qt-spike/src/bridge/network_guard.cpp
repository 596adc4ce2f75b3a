/*
 * Limits what a QML engine can load to local schemes and keeps a list of what was refused. The
 * engine asks the guard for access managers, and each manager checks every request in
 * `createRequest` before Qt handles it. The list is one record for the process behind a mutex,
 * since managers can run on several threads.
 */
#include "bridge/network_guard.hpp"

#include <QMutex>
#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QQmlEngine>

namespace zb::bridge {
namespace {

struct RefusedAddresses {
  QMutex mutex;
  QStringList addresses;
};

// Built on first use; the language makes that first call thread-safe.
RefusedAddresses& refused() {
  static RefusedAddresses record;
  return record;
}

class GuardedAccessManager final : public QNetworkAccessManager {
 public:
  using QNetworkAccessManager::QNetworkAccessManager;

 protected:
  // Callers expect a reply object in either case, so a refusal also goes through the base class.
  QNetworkReply* createRequest(Operation operation, const QNetworkRequest& request,
                               QIODevice* outgoing) override {
    if (NetworkGuard::is_allowed(request.url())) {
      return QNetworkAccessManager::createRequest(operation, request, outgoing);
    }
    {
      QMutexLocker lock(&refused().mutex);
      refused().addresses.append(request.url().toString());
    }
    // A request without an address fails at once with an unknown-protocol error, and nothing
    // is sent anywhere.
    return QNetworkAccessManager::createRequest(operation, QNetworkRequest(QUrl()), nullptr);
  }
};

}  // namespace

QNetworkAccessManager* NetworkGuard::create(QObject* parent) {
  return new GuardedAccessManager(parent);
}

bool NetworkGuard::is_allowed(const QUrl& address) {
  // An address without a scheme matches none of the three and is refused.
  const QString scheme = address.scheme().toLower();
  return scheme == QLatin1String("qrc") || scheme == QLatin1String("file") ||
         scheme == QLatin1String("data");
}

QStringList NetworkGuard::refused_addresses() const {
  QMutexLocker lock(&refused().mutex);
  // The list is copied while the lock is held, so the caller's copy does not follow later
  // refusals.
  return refused().addresses;
}

void NetworkGuard::clear_refused_addresses() {
  QMutexLocker lock(&refused().mutex);
  refused().addresses.clear();
}

NetworkGuard& network_guard() {
  static NetworkGuard guard;
  return guard;
}

void set_up_engine(QQmlEngine& engine) {
  // Qt 6.4 does not look for modules in the compiled-in resources on its own.
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  // The engine does not take ownership of the factory, so the guard has to outlive it; a
  // function-local static does.
  engine.setNetworkAccessManagerFactory(&network_guard());
}

}  // namespace zb::bridge
