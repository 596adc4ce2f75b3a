// The set-up every engine gets: the compiled-in module on the import path, and the network
// guard that lets the interface load local images only.

#include <gtest/gtest.h>

#include <QtCore/QTemporaryDir>
#include <QtCore/QUrl>
#include <QtGui/QColor>
#include <QtGui/QImage>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <memory>

#include "bridge/bridge_test_support.hpp"
#include "bridge/network_guard.hpp"

namespace zb::bridge {
namespace {

// Sets up a fresh QML engine for each test and loads images through it to see which addresses get
// through. The fixture's tests read the guard's record of refused addresses after driving an Image
// to its final status. That guard is one object shared by the tests, so its record is emptied
// before each of them. The last test needs no engine and asks the guard directly about single
// URLs.
class EngineSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_up_engine(engine_);
    network_guard().clear_refused_addresses();
  }

  // The status an Image reaches for `source` (1 ready, 3 error), or -1 when it never settles.
  int image_status(const QString& source) {
    // The source is set only after creation, so the component itself compiles from inline data and
    // any load failure belongs to the image. Loading is asynchronous, so the status passes through
    // values other than 1 and 3, which the wait skips.
    QQmlComponent component(&engine_);
    component.setData("import QtQuick\nImage { asynchronous: true }", QUrl());
    std::unique_ptr<QObject> image(component.create());
    EXPECT_TRUE(image) << component.errorString().toStdString();
    if (!image) return -1;
    image->setProperty("source", QUrl(source));
    const auto settled = [&] {
      const int status = image->property("status").toInt();
      return status == 1 || status == 3;
    };
    if (!test::spin_until(settled, std::chrono::seconds(5))) return -1;
    return image->property("status").toInt();
  }

  QQmlEngine engine_;
};

TEST_F(EngineSetupTest, TheModuleResourcesAreOnTheImportPath) {
  EXPECT_TRUE(engine_.importPathList().contains(QStringLiteral("qrc:/qt/qml")));
  EXPECT_EQ(engine_.networkAccessManagerFactory(), &network_guard());
}

TEST_F(EngineSetupTest, RemoteImagesAreRefusedAndRecordedWithoutAConnection) {
  QTcpServer listener;
  ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
  int connections = 0;
  QObject::connect(&listener, &QTcpServer::newConnection, [&] { ++connections; });
  const QString remote = QStringLiteral("http://127.0.0.1:%1/x.png").arg(listener.serverPort());

  // The listener is really accepting on this port, so status 3 cannot come from a refused
  // connection.
  EXPECT_EQ(image_status(remote), 3);
  // Give a connection that slipped through the time to arrive.
  test::spin_until([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(connections, 0);
  // Comparing the whole list also fails on a second record of the same address or on a changed
  // spelling.
  EXPECT_EQ(network_guard().refused_addresses(), QStringList{remote});
}

TEST_F(EngineSetupTest, LocalImagesLoad) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  const QString file = folder.filePath(QStringLiteral("dot.png"));
  QImage dot(2, 2, QImage::Format_ARGB32);
  dot.fill(QColor(Qt::red));
  ASSERT_TRUE(dot.save(file));

  // One image for each local scheme: file, data and qrc.
  EXPECT_EQ(image_status(QUrl::fromLocalFile(file).toString()), 1);
  EXPECT_EQ(image_status(QStringLiteral(
                "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4"
                "2mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==")),
            1);
  EXPECT_EQ(image_status(QStringLiteral(
                "qrc:/qt/qml/Zembrik/Spike/assets/generated/app-icon-256.png")),
            1);
  EXPECT_TRUE(network_guard().refused_addresses().isEmpty());
}

TEST(NetworkGuard, AllowsOnlyLocalSchemes) {
  for (const char* allowed : {"qrc:/a.png", "file:///tmp/a.png", "data:image/png;base64,AA==",
                              "QRC:/a.png"}) {
    EXPECT_TRUE(NetworkGuard::is_allowed(QUrl(QString::fromLatin1(allowed)))) << allowed;
  }
  for (const char* refused : {"http://example.invalid/a.png", "https://127.0.0.1/a.png",
                              "ftp://host/a", "ws://host/", "//host/a.png", "a.png"}) {
    EXPECT_FALSE(NetworkGuard::is_allowed(QUrl(QString::fromLatin1(refused)))) << refused;
  }
}

}  // namespace
}  // namespace zb::bridge
