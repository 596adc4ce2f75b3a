/*
 * Runs invitation activation end to end against scripted TLS servers on the loopback address and
 * checks both the bytes sent and what is left behind locally. A test scripts a server with one
 * canned reply, sends an activation through activate, then looks at the result's text, the session
 * entry in the in-memory credential store and the rows caught by AccountRows. The fixture's store
 * and rows last for a whole test, so a loop over several activations expects them to stay empty,
 * clears the rows between rounds, or brings its own objects.
 */
#include "zb/net/activation.hpp"

#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "net/scripted_replies.hpp"
#include "net/scripted_server.hpp"
#include "net/test_pki.hpp"
#include "support/memory_credential_store.hpp"
#include "zb/net/session_refresh.hpp"
#include "zb/wire/value.hpp"

namespace zb::test {
namespace {

using net::kSessionAccount;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kUser = "0b7c2ad1-5a4e-4c3f-9d2e-1f6a8b9c0d11";
constexpr std::string_view kDevice = "9f1e2d3c-4b5a-4968-8776-655443322110";
// Doubled braces are fmt's escape for literal ones, so just the two ids are substituted. The
// result is a complete, valid activation body, which lets the 400 and 401 cases show that the
// status decides even when the body would have been acceptable.
const std::string kReply = fmt::format(
    R"({{"user_id":"{}","device_id":"{}","access_token":"activation-token"}})", kUser, kDevice);

// Success becomes the text "activated", so a refusal that unexpectedly succeeds shows up as a
// plain text mismatch instead of a read of an error that is not there.
std::string text_of(const Result<net::ActivationResult>& result) {
  return result ? std::string("activated") : result.error().to_string();
}

// The "device_public_key" array of a sent activation body.
std::vector<std::uint8_t> sent_key(const std::string& body) {
  std::vector<std::uint8_t> key;
  auto parsed = wire::parse_value(body);
  // EXPECT with an explicit return, because GoogleTest's ASSERT macros return without a value and
  // cannot be used in a function that returns one. The empty key then fails the caller's size
  // check.
  EXPECT_TRUE(parsed) << body;
  if (!parsed) return key;
  const auto* array = parsed->find("device_public_key")->get_if<wire::Value::Array>();
  for (const wire::Value& element : *array)
    key.push_back(std::uint8_t(*element.get_if<std::uint64_t>()));
  return key;
}

// The local account rows written, with the local store's rule for display names.
struct AccountRows {
  struct Row {
    std::filesystem::path db_path;
    Uuid user_id;
    Uuid device_id;
    std::string display_name;
    // Lets a test compare the whole vector of rows in one expectation.
    friend bool operator==(const Row&, const Row&) = default;
  };
  std::vector<Row> rows;

  // The returned function holds a pointer to this object, so the AccountRows must stay alive and
  // in place for as long as the writer may be called.
  net::LocalAccountWriter writer() {
    return [this](const std::filesystem::path& path, const Uuid& user, const Uuid& device,
                  std::string_view name) -> Status {
      // The size counts bytes, not characters: " Имя " is 8 bytes, two blanks and three letters of
      // two bytes each. A refused name leaves rows untouched.
      if (name.empty() || name.size() > 96) return fail("display name must contain 1..=96 bytes");
      rows.push_back({path, user, device, std::string(name)});
      return {};
    };
  }
};

// Waits for the activation task to finish, so a caller can look at the store and the rows as soon
// as this returns.
Result<net::ActivationResult> activate(net::CredentialStore& credentials, std::string origin,
                                       net::ActivationInput input, AccountRows& accounts,
                                       RandomSource& random = SystemRandom::instance()) {
  return run_task(net::activate_with_invitation(
      std::move(input),
      net::ActivationServices{std::move(origin), credentials, random, accounts.writer()}));
}

class ActivationTest : public ::testing::Test {
 protected:
  Result<net::ActivationResult> activate(std::string origin, net::ActivationInput input,
                                         RandomSource& random = SystemRandom::instance()) {
    // The qualification is needed: inside the class the plain name finds this member function,
    // which hides the free one.
    return test::activate(credentials_, std::move(origin), std::move(input), accounts_, random);
  }

  // The blanks around the name and the token are there on purpose. The success test expects both
  // unchanged in the request body, and the name also in the result and the account row, so
  // trimming anywhere on the way would be noticed.
  net::ActivationInput input(std::string name = " Имя ") const {
    return {std::move(name), " invite-1 ", db_path_};
  }

  TestPki pki_;
  const std::filesystem::path db_path_ = "/data/client.sqlite3";
  // GoogleTest builds a new fixture for each test, so stored sessions do not leak between tests,
  // but they do carry over between the rounds of a loop inside one test.
  MemoryCredentialStore credentials_;
  AccountRows accounts_;
};

struct RefusalCase {
  std::string name;
  std::string reply;
  std::string expected;
};

TEST_F(ActivationTest, RefusedActivationsHaveTheirTextsAndStoreNothing) {
  // One byte past the limit is the smallest body that has to be refused for its size.
  const std::string oversized(net::kActivationReplyLimit + 1, 'x');
  const std::vector<RefusalCase> cases = {
      {"status 401", http_reply(401, kReply), "Приглашение недействительно или уже использовано"},
      {"status 400", http_reply(400, kReply), "Сервер отклонил активацию"},
      {"status 403", http_reply(403, ""), "Сервер отклонил активацию"},
      {"status 404", http_reply(404, ""), "Сервер отклонил активацию"},
      {"status 409", http_reply(409, ""), "Сервер отклонил активацию"},
      {"status 500", http_reply(500, ""), "Сервер отклонил активацию"},
      {"redirect is not followed",
       http_reply(302, "", "Location: https://127.0.0.1:1/v1/activate\r\n"),
       "Сервер отклонил активацию"},
      {"body that is not JSON", http_reply(200, "not json"), "Некорректный ответ сервера"},
      {"reply without an access token",
       http_reply(200, fmt::format(R"({{"user_id":"{}","device_id":"{}"}})", kUser, kDevice)),
       "Некорректный ответ сервера"},
      {"user id that is not a UUID",
       http_reply(
           200, fmt::format(R"({{"user_id":"u1","device_id":"{}","access_token":"t"}})", kDevice)),
       "Некорректный ответ сервера"},
      // A body that fails after its status is judged by that status, as a read one would be.
      {"reply above the body limit", http_reply(200, oversized), "Некорректный ответ сервера"},
      {"body cut short after 200", "HTTP/1.1 200 OK\r\nContent-Length: 90\r\n\r\n{\"user",
       "Некорректный ответ сервера"},
      {"body cut short after 401", "HTTP/1.1 401 No\r\nContent-Length: 90\r\n\r\nno",
       "Приглашение недействительно или уже использовано"},
      {"body cut short after 500", "HTTP/1.1 500 No\r\nContent-Length: 90\r\n\r\nno",
       "Сервер отклонил активацию"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({pki_.loopback(), c.reply, false});
    EXPECT_EQ(text_of(activate(origin_of(server), input())), c.expected);
    // Exactly one request means that a refusal is not retried against the same server, whatever
    // its status.
    EXPECT_EQ(server.requests().size(), 1u);
    // The store and the rows are shared by all cases and never cleared here, so anything a refusal
    // stored would fail its own case and the later ones.
    EXPECT_EQ(credentials_.value(kSessionAccount), std::nullopt);
    EXPECT_TRUE(accounts_.rows.empty());
  }
}

TEST_F(ActivationTest, UnreachableServerIsNoConnection) {
  // The certificate names the host correctly but comes from an issuer that is not trusted, so it
  // is the trust check that has to refuse it.
  ScriptedServer untrusted({pki_.issue({"localhost"}, {"127.0.0.1"}, false), kReply, false});
  for (const std::string& origin : {origin_of(untrusted), refusing_origin()}) {
    SCOPED_TRACE(origin);
    EXPECT_EQ(text_of(activate(origin, input())), "Нет соединения с сервером");
    EXPECT_EQ(credentials_.value(kSessionAccount), std::nullopt);
  }
  // The handshake fails before a request is written, so the invitation token never reaches the
  // unverified server.
  EXPECT_TRUE(untrusted.requests().empty());
}

TEST_F(ActivationTest, SilentServerIsNoConnectionAfterTwelveSeconds) {
  // The server has a good certificate, so the connection is established and the wait is for a
  // reply that does not come.
  ScriptedServer silent({pki_.loopback(), "", true});
  const auto started = std::chrono::steady_clock::now();
  const auto result = activate(origin_of(silent), input());
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(text_of(result), "Нет соединения с сервером");
  // The lower bound shows that the limit really was waited for and not some quicker failure; the
  // upper one leaves two seconds for a loaded machine.
  EXPECT_GE(elapsed, std::chrono::seconds(12));
  EXPECT_LT(elapsed, std::chrono::seconds(14));
}

TEST_F(ActivationTest, SuccessStoresTheSessionAndTheAccount) {
  for (const unsigned status : {200u, 201u}) {
    SCOPED_TRACE(status);
    ScriptedServer server({pki_.loopback(), http_reply(status, kReply), false});
    // The seed must match the one used further down, where the expected key is worked out from it.
    SeededRandom random(7);
    const auto result = activate(origin_of(server), input(), random);
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->access_token, "activation-token");
    EXPECT_EQ(result->user_id, *Uuid::parse(kUser));
    EXPECT_EQ(result->device_id, *Uuid::parse(kDevice));
    EXPECT_EQ(result->display_name, " Имя ");
    EXPECT_EQ(result->warning, std::nullopt);

    // The reply carries just an access token, so the refresh token is stored empty and both expiry
    // times are absent.
    EXPECT_EQ(wire::read<wire::StoredSession>(*credentials_.value(kSessionAccount)),
              (wire::StoredSession{1, "activation-token", "", std::nullopt, std::nullopt}));
    EXPECT_EQ(accounts_.rows, (std::vector<AccountRows::Row>{{db_path_, *Uuid::parse(kUser),
                                                              *Uuid::parse(kDevice), " Имя "}}));
    // Without this the second status would find two rows, its own and the one from the first
    // round.
    accounts_.rows.clear();

    // The same seed, shaped by hand: 16 bytes with the version-4 and variant bits, twice.
    std::array<std::uint8_t, 16> half{};
    SeededRandom(7).fill(half);
    // Keeps the low four bits and sets the high ones to 4: 0xAB becomes 0x4B.
    half[6] = std::uint8_t((half[6] & 0x0F) | 0x40);
    // Keeps the low six bits and sets the top two to binary 10: 0xFF becomes 0xBF.
    half[8] = std::uint8_t((half[8] & 0x3F) | 0x80);
    std::vector<unsigned> key(half.begin(), half.end());
    key.insert(key.end(), half.begin(), half.end());
    // Joined without blanks, because the body is compared as compact JSON.
    const std::string key_text = fmt::format("{}", fmt::join(key, ","));
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string head = server.requests()[0];
    EXPECT_THAT(head, HasSubstr("POST /v1/activate HTTP/1.1\r\n"));
    EXPECT_THAT(head, HasSubstr("\r\nContent-Type: application/json\r\n"));
    EXPECT_THAT(head, Not(HasSubstr("Authorization")));
    // The comparison covers the whole body, so it also fixes the order of the members and the
    // absence of others.
    EXPECT_EQ(server.bodies()[0],
              R"({"invite_token":" invite-1 ","display_name":" Имя ","device_public_key":[)" +
                  key_text + "]}");
  }
}

TEST_F(ActivationTest, EveryAttemptSendsAFreshKeyShapedAsAUuidTwice) {
  // One server receives both attempts; the 401 makes each of them fail, which does not matter here
  // because the bodies are what is examined.
  ScriptedServer server({pki_.loopback(), http_reply(401, ""), false});
  for (int attempt = 0; attempt < 2; ++attempt) activate(origin_of(server), input());
  ASSERT_EQ(server.bodies().size(), 2u);
  std::vector<std::vector<std::uint8_t>> keys;
  for (const std::string& body : server.bodies()) {
    const auto key = sent_key(body);
    ASSERT_EQ(key.size(), 32u);
    EXPECT_TRUE(std::equal(key.begin(), key.begin() + 16, key.begin() + 16));
    // Byte 6 holds the version in its high four bits, as in 0x4B >> 4 = 4.
    EXPECT_EQ(key[6] >> 4, 4);
    // Byte 8 holds the variant in its top two bits, as in 0xBF >> 6 = 2.
    EXPECT_EQ(key[8] >> 6, 2);
    keys.push_back(key);
  }
  EXPECT_NE(keys[0], keys[1]);
}

// Describes an activation the server accepted but the device could not store in full. The result
// is still a success, and the first storing step that failed supplies its warning.
struct WarningCase {
  std::string name;
  std::string display_name;
  bool with_database;
  bool session_write_fails;
  std::optional<std::string> warning;
  bool session_stored;
};

TEST_F(ActivationTest, WhatCouldNotBeStoredBecomesTheWarning) {
  const std::string long_name(97, 'n');
  const std::vector<WarningCase> cases = {
      {"no database", " Имя ", false, false,
       "Устройство активировано, но локальная база недоступна", true},
      {"name above 96 bytes", long_name, true, false,
       "Устройство активировано, но профиль сохранить не удалось", true},
      {"session cannot be stored", " Имя ", true, true,
       "Устройство активировано, но сессию сохранить не удалось", false},
  };
  for (const WarningCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A store of its own for each case, since a session kept from an earlier case would hide that
    // this one stored none.
    MemoryCredentialStore fresh;
    ScriptedServer server({pki_.loopback(), http_reply(200, kReply), false});
    net::ActivationInput typed = input(c.display_name);
    if (!c.with_database) typed.db_path.reset();
    if (c.session_write_fails) fresh.fail_write(kSessionAccount);
    AccountRows accounts;
    const auto result = test::activate(fresh, origin_of(server), std::move(typed), accounts);
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->warning, c.warning);
    EXPECT_EQ(result->display_name, c.display_name);
    EXPECT_EQ(fresh.value(kSessionAccount).has_value(), c.session_stored);
    // Each of the three cases comes to zero rows for its own reason: no database, a 97-byte name,
    // and a session that was not stored, after which the account is not attempted.
    EXPECT_EQ(accounts.rows.size(),
              c.with_database && c.session_stored && c.display_name.size() <= 96 ? 1u : 0u);
    EXPECT_THAT(server.bodies()[0],
                HasSubstr(fmt::format(R"("display_name":"{}")", c.display_name)));
  }
}

TEST_F(ActivationTest, ActivatedSessionCannotBeRefreshed) {
  ScriptedServer server({pki_.loopback(), http_reply(200, kReply), false});
  ASSERT_TRUE(activate(origin_of(server), input()));
  const auto stored = net::load_stored_session(credentials_);
  ASSERT_TRUE(stored);
  const auto refreshed =
      run_task(net::refresh_device_session(credentials_, origin_of(server), *stored));
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().to_string(), "Session expired and cannot be refreshed");
  // The one connection is the activation's own: without a refresh token the refresh is refused
  // before the server is contacted.
  EXPECT_EQ(server.connections(), 1);
}

}  // namespace
}  // namespace zb::test
