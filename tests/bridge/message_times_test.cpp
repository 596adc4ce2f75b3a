// A row's sending time and the day separator above it, in a fixed local time zone with a
// daylight-saving change, on a wall clock that the test sets.

#include <gtest/gtest.h>
#include <time.h>

#include <limits>
#include <optional>
#include <vector>

#include "bridge/conversation_fixture.hpp"
#include "zb/wire/datetime.hpp"

namespace zb::bridge {
namespace {

class MessageTimesTest : public ConversationFixture {
 protected:
  void SetUp() override {
    ConversationFixture::SetUp();
    ::tzset();
    clock_.set(local_ms(2026, 12, 15, 11, 0));
    backend_ = std::make_unique<ChatBackend>();
  }
  void TearDown() override {
    backend_.reset();
    zone_.reset();
    ::tzset();
  }

  // Holds rows created at these times, in order.
  void hold(const std::vector<std::int64_t>& created) {
    auto& rows = backend_->backend_state().message_rows;
    rows.clear();
    for (std::size_t i = 0; i < created.size(); ++i) {
      wire::LocalMessage row;
      row.client_event_id = event_id(i + 1);
      row.content_kind = "text";
      row.created_at_ms = created[i];
      rows.push_back(row);
    }
  }

  std::vector<std::string> labels() const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < backend_->backend_state().message_rows.size(); ++i) {
      out.push_back(backend_->message_day_label(static_cast<std::int32_t>(i)).toStdString());
    }
    return out;
  }

  std::optional<test::ScopedEnv> zone_{std::in_place, "TZ", "CET-1CEST,M3.5.0,M10.5.0/3"};
  std::unique_ptr<ChatBackend> backend_;
};

TEST_F(MessageTimesTest, RowsOfOneDateShareOneSeparator) {
  hold({local_ms(2026, 12, 15, 9, 5), local_ms(2026, 12, 15, 10, 30), local_ms(2026, 12, 15, 10, 59)});
  EXPECT_EQ(labels(), (std::vector<std::string>{"Сегодня", "", ""}));
  EXPECT_EQ(backend_->message_time(0), q("09:05"));
  EXPECT_EQ(backend_->message_time(-3), q("09:05"));  // row 0
  EXPECT_EQ(backend_->message_time(1), q("10:30"));
  EXPECT_EQ(backend_->message_time(3), QString());
  EXPECT_EQ(backend_->message_day_label(3), QString());
  EXPECT_EQ(backend_->message_day_label(-1), q("Сегодня")) << "row 0 has no row before it";
}

TEST_F(MessageTimesTest, MidnightStartsANewDay) {
  hold({local_ms(2026, 12, 13, 23, 59, 59, 999), local_ms(2026, 12, 14, 0, 0, 0, 0)});
  EXPECT_EQ(labels(), (std::vector<std::string>{"13.12", "Вчера"}));
  EXPECT_EQ(backend_->message_time(0), q("23:59"));
  EXPECT_EQ(backend_->message_time(1), q("00:00"));
}

TEST_F(MessageTimesTest, TheWordsFollowTheLanguage) {
  hold({local_ms(2026, 12, 14, 20, 0), local_ms(2026, 12, 15, 8, 0)});
  struct Case {
    const char* language;
    std::vector<std::string> labels;
  };
  for (const Case& c : {Case{"en", {"Yesterday", "Today"}}, Case{"ru", {"Вчера", "Сегодня"}},
                        Case{"EN", {"Вчера", "Сегодня"}}, Case{"de", {"Вчера", "Сегодня"}}}) {
    SCOPED_TRACE(c.language);
    backend_->setLanguage(q(c.language));
    EXPECT_EQ(labels(), c.labels);
  }
  // The numeric forms are the same in every language.
  hold({local_ms(2026, 5, 5, 12, 0), local_ms(2025, 12, 31, 12, 0)});
  backend_->setLanguage(q("en"));
  EXPECT_EQ(labels(), (std::vector<std::string>{"05.05", "31.12.2025"}));
}

TEST_F(MessageTimesTest, YesterdayAcrossTheYearsEnd) {
  clock_.set(local_ms(2027, 1, 1, 0, 30));
  hold({local_ms(2026, 5, 5, 12, 0), local_ms(2026, 12, 31, 23, 0), local_ms(2027, 1, 1, 0, 10)});
  EXPECT_EQ(labels(), (std::vector<std::string>{"05.05.2026", "Вчера", "Сегодня"}));
  backend_->setLanguage(q("en"));
  EXPECT_EQ(labels(), (std::vector<std::string>{"05.05.2026", "Yesterday", "Today"}));
}

TEST_F(MessageTimesTest, EachInstantShowsWithItsOwnOffset) {
  // On 29 March 2026 the clocks go from 02:00 CET to 03:00 CEST.
  hold({local_ms(2026, 3, 28, 23, 30),                // 22:30 UTC on the 28th
        local_ms(2026, 3, 29, 1, 30),                 // still winter time
        local_ms(2026, 3, 29, 3, 30, 0, 0, kSummer),  // an hour of UTC later
        local_ms(2026, 10, 25, 2, 30, 0, 0, kSummer), // the hour shown twice in autumn
        local_ms(2026, 10, 25, 2, 30, 0, 0, kWinter)});
  EXPECT_EQ(backend_->message_time(1), q("01:30"));
  EXPECT_EQ(backend_->message_time(2), q("03:30"));
  EXPECT_EQ(backend_->message_time(3), q("02:30"));
  EXPECT_EQ(backend_->message_time(4), q("02:30"));
  EXPECT_EQ(labels(), (std::vector<std::string>{"28.03", "29.03", "", "25.10", ""}));
}

TEST_F(MessageTimesTest, MillisecondsBefore1970RoundTowardsTheEarlierSecond) {
  hold({-1, 0});
  EXPECT_EQ(backend_->message_time(0), q("00:59"));  // 1970-01-01 00:59:59.999 CET
  EXPECT_EQ(backend_->message_time(1), q("01:00"));
}

TEST_F(MessageTimesTest, ATimeOutsideTheCalendarShowsNothing) {
  constexpr auto kLast = std::numeric_limits<std::int64_t>::max();
  constexpr auto kFirst = std::numeric_limits<std::int64_t>::min();
  hold({kFirst, local_ms(2026, 12, 15, 9, 0), kLast, local_ms(2026, 12, 15, 10, 0)});
  EXPECT_EQ(backend_->message_time(0), QString());
  EXPECT_EQ(backend_->message_time(2), QString());
  EXPECT_EQ(labels(), (std::vector<std::string>{"", "Сегодня", "", "Сегодня"}));
}

}  // namespace
}  // namespace zb::bridge
