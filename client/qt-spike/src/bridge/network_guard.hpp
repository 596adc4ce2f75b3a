#pragma once

// The interface never fetches anything from the network: every network access manager that a
// QML engine makes refuses each request whose scheme is not qrc, file or data, and records the
// refused address. A peer's text shown as rich text can therefore load no remote image.

#include <QQmlNetworkAccessManagerFactory>
#include <QStringList>
#include <QUrl>

class QQmlEngine;

namespace zb::bridge {

class NetworkGuard final : public QQmlNetworkAccessManagerFactory {
 public:
  // Called by the engine, also from its image-loading threads.
  QNetworkAccessManager* create(QObject* parent) override;

  // Every address refused so far, oldest first.
  QStringList refused_addresses() const;
  void clear_refused_addresses();

  static bool is_allowed(const QUrl& address);
};

// The one guard of the process, shared by every engine.
NetworkGuard& network_guard();

// What every engine of the program and of its tests gets before it loads a document: the
// compiled-in module's import path and the network guard.
void set_up_engine(QQmlEngine& engine);

}  // namespace zb::bridge
