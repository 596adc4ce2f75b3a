// RFC 3339 text and TimestampValue.

#include <gtest/gtest.h>

#include "test_records.hpp"

namespace zb::wire::testing {
namespace {

// `kind` is compared only in rows without `ms`, so the default in accepted rows is never read.
struct TimestampCase {
  const char* document;
  std::optional<std::int64_t> ms;  // expected value, or nullopt when refused
  FailureKind kind = FailureKind::syntax;
};

TEST(TimestampValue, ReadsIntegersAndStrictDateTimes) {
  // An offset is subtracted to reach UTC: 22:13:20.999+01:00 is 21:13:20.999Z, so 1700000000000 -
  // 3600000 + 999 = 1699996400999. Digits below a millisecond are cut, not rounded: .9999999
  // counts as 999. Before 1970 the result is negative: half a second before the epoch is -500. A
  // string that is no strict date-time fails as `date`, even one holding only digits; a value of
  // another type, a fraction or an integer outside 64 bits fails as `timestamp`.
  const TimestampCase cases[] = {
      {"1700000000000", 1700000000000},
      {"-1", -1},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {R"("2023-11-14T22:13:20Z")", 1700000000000},
      {R"("2023-11-14t22:13:20z")", 1700000000000},
      {R"("2023-11-14 22:13:20Z")", 1700000000000},
      {R"("2023-11-14T22:13:20.999+01:00")", 1699996400999},
      {R"("2023-11-14T22:13:20.9999999-00:30")", 1700001800999},
      {R"("1969-12-31T23:59:59.5Z")", -500},
      {R"("1970-01-01T00:00:00Z")", 0},
      {R"("2024-02-29T12:00:00Z")", 1709208000000},
      // Fraction digits beyond the ninth are dropped.
      {R"("2023-11-14T22:13:20.123456789999Z")", 1700000000123},
      // A leap second counts as the first instant after it.
      {R"("2016-12-31T23:59:60Z")", 1483228800000},
      {R"("1700000000000")", std::nullopt, FailureKind::date},
      {R"("2023-11-14T22:13:20UTC")", std::nullopt, FailureKind::date},
      {R"("2023-11-14T22:13:20")", std::nullopt, FailureKind::date},
      {R"("2023-11-14T22:13:20+0100")", std::nullopt, FailureKind::date},
      {R"("2023-11-14T22:13:20+24:00")", std::nullopt, FailureKind::date},
      {R"("2023-11-14T22:13:20Z ")", std::nullopt, FailureKind::date},
      {R"("2023-02-29T22:13:20Z")", std::nullopt, FailureKind::date},
      {R"("2023-1-14T22:13:20Z")", std::nullopt, FailureKind::date},
      {R"("2023-11-14T22:13:20.Z")", std::nullopt, FailureKind::date},
      {"1.7e12", std::nullopt, FailureKind::timestamp},
      {"9223372036854775808", std::nullopt, FailureKind::timestamp},
      {"-9223372036854775809", std::nullopt, FailureKind::timestamp},
      {"true", std::nullopt, FailureKind::timestamp},
      {"null", std::nullopt, FailureKind::timestamp},
      {"[1]", std::nullopt, FailureKind::timestamp},
      {R"({"ms":1})", std::nullopt, FailureKind::timestamp},
  };
  for (const auto& c : cases) {
    const auto result = read<TimestampValue>(c.document);
    if (c.ms) {
      // The assertion ends the whole test at the first refused row, because the next line reads
      // the value and there would be none.
      ASSERT_TRUE(result) << c.document << ": " << result.error().to_string();
      EXPECT_EQ(result->ms, *c.ms) << c.document;
    } else {
      ASSERT_FALSE(result) << c.document;
      // The kinds are compared by name so that a mismatch prints readable words.
      EXPECT_STREQ(kind_name(result.error().kind), kind_name(c.kind))
          << c.document << ": " << result.error().message;
      // Every `timestamp` failure carries the same fixed message, whatever the offending value
      // was.
      if (c.kind == FailureKind::timestamp) {
        EXPECT_EQ(result.error().message, kTimestampExpectation);
      }
    }
  }
}

TEST(TimestampValue, OptionalFormReadsNullAsNoValue) {
  const auto record = read<Aliased>(R"({"state":"active","added_at_ms":5,"seen_at_ms":null})");
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->seen_at_ms.has_value());
  const auto with_value =
      read<Aliased>(R"({"state":"active","added_at_ms":5,"seen_at_ms":"1970-01-01T00:00:01Z"})");
  EXPECT_EQ(with_value.value().seen_at_ms->ms, 1000);
}

TEST(TimestampValue, BufferedValueStillCountsNesting) {
  // The 127 arrays lie inside the record's object, which makes 128 levels. A shallow array here
  // would fail as `timestamp`, so this shows that the depth limit still applies while the value is
  // being buffered.
  std::string deep = "{\"state\":\"active\",\"added_at_ms\":" + std::string(127, '[') +
                     std::string(127, ']') + "}";
  EXPECT_EQ(failure_of<Aliased>(deep).kind, FailureKind::nesting);
}

TEST(Rfc3339Text, LenientFormAlsoTakesTheLettersUtcAndKeepsTheOffset) {
  // TimestampValue refuses the letters UTC that DateTime takes here, in either case. The fraction
  // .5 is kept as 500000000 nanoseconds.
  const auto utc = read<DateTime>(R"("2023-11-14T22:13:20.5utc")").value();
  EXPECT_EQ(utc.offset_minutes, 0);
  EXPECT_EQ(utc.nanosecond, 500000000u);
  EXPECT_EQ(read<DateTime>(R"("2023-11-14 22:13:20UTC")").value().unix_ms(), 1700000000000);
  // The fields stay as written and are not moved to UTC: the hour remains 23 and the offset is -(5
  // * 60 + 30) = -330 minutes.
  const auto offset = read<DateTime>(R"("2023-11-14T23:13:20-05:30")").value();
  EXPECT_EQ(offset.offset_minutes, -330);
  EXPECT_EQ(offset.hour, 23);
  // The leap second stays 60 in the parsed fields; only the conversion to milliseconds turns it
  // into the next instant.
  EXPECT_EQ(read<DateTime>(R"("2016-12-31T23:59:60Z")").value().second, 60);

  // A bare integer is a valid TimestampValue but the wrong type for a DateTime, which is read from
  // text only.
  const auto not_string = failure_of<DateTime>("1700000000000");
  EXPECT_EQ(not_string.kind, FailureKind::invalid_type);
  const auto bad = failure_of<DateTime>(R"("yesterday")");
  EXPECT_EQ(bad.kind, FailureKind::date);
  EXPECT_NE(bad.message.find("four-digit year"), std::string::npos);
  // Hour 24 and month 13 have the right number of digits, so these two are refused for their
  // range.
  EXPECT_EQ(failure_of<DateTime>(R"("2023-11-14T24:00:00Z")").kind, FailureKind::date);
  EXPECT_EQ(failure_of<DateTime>(R"("2023-13-14T22:00:00Z")").kind, FailureKind::date);
}

}  // namespace
}  // namespace zb::wire::testing
