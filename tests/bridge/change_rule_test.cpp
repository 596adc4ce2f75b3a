// The one rule of every property change: compare, store, emit once after storing.

#include <gtest/gtest.h>

#include <QtCore/QMetaProperty>
#include <QtCore/QVariant>
#include <QtTest/QSignalSpy>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "bridge/bridge_test_support.hpp"
#include "bridge/chat_backend.hpp"
#include "bridge/chat_backend_state.hpp"

namespace zb::bridge {
namespace {

// Gives each test its own backend, built after an environment with an in-memory credential store
// is installed, so no value carries over from one test to the next.
class ChangeRuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_backend_environment(
        test::test_environment(std::make_shared<test::MemoryCredentialStore>()));
    backend_ = std::make_unique<ChatBackend>();
  }

  // How often the property's change signal fires while its setter is called with each value.
  int emissions_of(const char* property, const std::vector<QVariant>& values) {
    // The name must be that of a declared property. An unknown one gives index -1 and an invalid
    // property whose writes do nothing, so the result would be 0 emissions.
    const QMetaProperty meta =
        backend_->metaObject()->property(backend_->metaObject()->indexOfProperty(property));
    // The spy is made anew in each call, so it counts only the writes of this call.
    QSignalSpy spy(backend_.get(), meta.notifySignal());
    for (const QVariant& value : values) meta.write(backend_.get(), value);
    return static_cast<int>(spy.count());
  }

  std::unique_ptr<ChatBackend> backend_;
};

TEST_F(ChangeRuleTest, EmitsOnlyWhenTheValueDiffers) {
  // The two spellings look alike but differ as UTF-16: four code units against five. QString
  // compares code units, so the setter sees two different texts.
  const QString cafe_composed = QString::fromUtf16(u"caf\u00e9");
  const QString cafe_decomposed = QString::fromUtf16(u"cafe\u0301");
  struct Case {
    const char* name;
    const char* property;
    std::vector<QVariant> values;
    int emissions;
  };
  // The cases share one backend, yet each uses a property of its own and so starts from the fresh
  // value. For example, busy starts false: the first true emits, the second is equal and stays
  // silent, and false emits again, which makes 2.
  const std::vector<Case> cases = {
      {"the value it has", "status", {QString::fromUtf16(u"Проверяем сервер…")}, 0},
      {"an equal text built anew",
       "call_phase",
       {QString(QStringLiteral("id")) + QStringLiteral("le")},
       0},
      {"a text differing in case", "theme", {QStringLiteral("System")}, 1},
      {"a text differing in normalisation", "display_name", {cafe_composed, cafe_decomposed}, 2},
      {"the same text twice", "device_id", {QStringLiteral("a"), QStringLiteral("a")}, 1},
      {"a boolean it has", "online", {false}, 0},
      {"a boolean set and set again", "busy", {true, true, false}, 2},
      {"an integer it has", "voice_player_index", {QVariant::fromValue<std::int32_t>(-1)}, 0},
      {"an integer changed", "message_count", {QVariant::fromValue<std::int32_t>(3)}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(emissions_of(c.property, c.values), c.emissions);
  }
  // The later spelling is kept as written, without being normalised to the composed form.
  EXPECT_EQ(backend_->display_name(), cafe_decomposed);
}

// A setter stores what it is given, even a volume of 500 or an unknown language name, so a caller
// that needs a range or a known value must check it before the call.
TEST_F(ChangeRuleTest, SettersNeverClamp) {
  QSignalSpy spy(backend_.get(), &ChatBackend::voice_volumeChanged);
  backend_->setVoice_volume(500);
  EXPECT_EQ(backend_->voice_volume(), 500);
  EXPECT_EQ(spy.count(), 1);
  backend_->setLanguage(QStringLiteral("klingon"));
  EXPECT_EQ(backend_->language(), QStringLiteral("klingon"));
}

// The wrapping counter goes from the largest value to the smallest, so each step gives a different
// value and a signal. The saturating one stays at the largest value, where the setter finds an
// equal value and emits nothing.
TEST_F(ChangeRuleTest, RevisionsWrapOrSaturate) {
  constexpr std::int32_t max = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t min = std::numeric_limits<std::int32_t>::min();
  EXPECT_EQ(next_wrapping_revision(0), 1);
  EXPECT_EQ(next_wrapping_revision(max), min);
  EXPECT_EQ(next_wrapping_revision(-1), 0);
  EXPECT_EQ(next_saturating_revision(0), 1);
  EXPECT_EQ(next_saturating_revision(max), max);

  // Set before the spy exists, so that the signal of this first change is not counted.
  backend_->setTranscript_revision(max);
  QSignalSpy spy(backend_.get(), &ChatBackend::transcript_revisionChanged);
  backend_->setTranscript_revision(next_saturating_revision(backend_->transcript_revision()));
  EXPECT_EQ(spy.count(), 0);
  backend_->setMessage_revision(max);
  backend_->setMessage_revision(next_wrapping_revision(backend_->message_revision()));
  EXPECT_EQ(backend_->message_revision(), min);
}

// Storing has to come before emitting. The handler runs inside the outer setActivated call, and
// its own setActivated(true) ends the recursion only because the stored value is already true.
TEST_F(ChangeRuleTest, AHandlerSeesTheNewValueAndMayCallBackIn) {
  QString seen;
  QObject::connect(backend_.get(), &ChatBackend::activatedChanged, backend_.get(), [&] {
    seen = backend_->activated() ? QStringLiteral("on") : QStringLiteral("off");
    backend_->setStatus(QStringLiteral("handler ran"));
    backend_->setActivated(true);  // the value it has by now: nothing more
  });
  // Counts the outer and the nested call together: 1 shows that the nested one emitted nothing.
  QSignalSpy activated(backend_.get(), &ChatBackend::activatedChanged);
  backend_->setActivated(true);
  EXPECT_EQ(seen, QStringLiteral("on"));
  EXPECT_EQ(backend_->status(), QStringLiteral("handler ran"));
  EXPECT_EQ(activated.count(), 1);
}

// The cases of EmitsOnlyWhenTheValueDiffers that expect 0 emissions lean on such values, among
// them the status text, the idle call phase and the player index of -1. A changed default has to
// be carried over there too.
TEST_F(ChangeRuleTest, AFreshBackendHasTheFreshStartValues) {
  EXPECT_EQ(backend_->status(), QString::fromUtf16(u"Проверяем сервер…"));
  EXPECT_FALSE(backend_->activated());
  EXPECT_FALSE(backend_->e2ee_ready());
  EXPECT_EQ(backend_->language(), QStringLiteral("ru"));
  EXPECT_EQ(backend_->theme(), QStringLiteral("system"));
  EXPECT_EQ(backend_->motion_mode(), QStringLiteral("system"));
  EXPECT_EQ(backend_->voice_volume(), 100);
  EXPECT_EQ(backend_->voice_player_index(), -1);
  EXPECT_EQ(backend_->call_phase(), QStringLiteral("idle"));
  EXPECT_EQ(backend_->call_state(), QString::fromUtf16(u"Нет активного звонка"));
  EXPECT_EQ(backend_->device_trust_state(), QStringLiteral("not_verified"));
  EXPECT_EQ(backend_->device_link_state(), QStringLiteral("idle"));
  EXPECT_EQ(backend_->target_link_state(), QStringLiteral("idle"));
  EXPECT_EQ(backend_->peer_presence(), QString::fromUtf16(u"Статус неизвестен"));
  EXPECT_EQ(backend_->profile_status_emoji(), QString::fromUtf16(u"💬"));
  EXPECT_EQ(backend_->profile_accent(), QStringLiteral("#4DA3FF"));
  EXPECT_TRUE(backend_->notifications_enabled());
  EXPECT_TRUE(backend_->notification_previews());
  EXPECT_TRUE(backend_->screenshots_allowed());
  EXPECT_TRUE(backend_->auto_download_media());
}

}  // namespace
}  // namespace zb::bridge
