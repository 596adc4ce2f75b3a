/*
 * Checks how the text of a call error is turned into an error class and a message for the user. A
 * table of fixed texts pins down which group of words wins, and then real failures of the HTTPS
 * and WebSocket clients are produced against scripted peers to confirm that their texts land in
 * the network group.
 */
#include "backend/calls/call_errors.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "net/net_test_support.hpp"
#include "net/scripted_replies.hpp"
#include "net/scripted_server.hpp"
#include "net/test_pki.hpp"
#include "zb/net/runtime.hpp"
#include "zb/net/websocket.hpp"

namespace zb::backend {
namespace {

constexpr std::string_view kMicrophone = "Нет доступа к микрофону. Проверьте разрешения приватности.";
constexpr std::string_view kCallKey = "Не удалось подтвердить защищённый ключ звонка.";
constexpr std::string_view kNetwork =
    "Соединение прервано. Проверьте сеть и доступность собеседника.";

struct HumanizerCase {
  std::string error;
  std::string_view error_class;
  std::string_view message;
};

TEST(HumanizeCallError, TheFirstGroupWithAWordInTheLowerCasedTextDecides) {
  // Rows with words of two groups fix the precedence: "access denied while reading the call key"
  // also contains "key", yet the microphone group wins. "КЛЮЧ" needs lower-casing beyond ASCII,
  // and a text without a known word, even an empty one, falls to the network group.
  const std::vector<HumanizerCase> cases = {
      {"Микрофон не найден", "privacy_error", kMicrophone},
      {"Не удалось открыть микрофон", "privacy_error", kMicrophone},
      {"Microphone permission denied", "privacy_error", kMicrophone},
      {"access denied while reading the call key", "privacy_error", kMicrophone},
      {"call key", "privacy_error", kCallKey},
      {"decrypt Olm session", "privacy_error", kCallKey},
      {"E2EE session missing", "privacy_error", kCallKey},
      {"КЛЮЧ звонка повреждён", "privacy_error", kCallKey},
      {"monkeys", "privacy_error", kCallKey},  // a plain substring, not a word
      {"Сервер звонков не отвечает", "network_error", kNetwork},
      {"Signaling остановлен", "network_error", kNetwork},
      {"authenticate call frame", "network_error", kNetwork},
      {"Соединение потеряно. Позвоните ещё раз", "network_error", kNetwork},
      {"Не удалось установить звонок за 60 секунд", "network_error", kNetwork},
      {"Медиасессия аварийно остановлена", "network_error", kNetwork},
      {"", "network_error", kNetwork},
  };
  for (const HumanizerCase& c : cases) {
    SCOPED_TRACE(c.error);
    const HumanizedCallError humanized = humanize_call_error(c.error);
    EXPECT_EQ(humanized.error_class, c.error_class);
    EXPECT_EQ(humanized.message, c.message);
  }
}

enum class Peer { refuses, silent, untrusted, other_name };

// The network failures of our own HTTPS, WebSocket and TLS layers are connection failures to
// the user: none of their texts may read as a microphone or a key problem.
TEST(HumanizeCallError, FailuresOfOurOwnConnectionsAreNetworkErrors) {
  test::TestPki pki;
  // Short limits, so that the silent peer costs fractions of a second.
  const net::HttpClientSettings quick{std::chrono::milliseconds(300),
                                      std::chrono::milliseconds(500)};
  for (const Peer peer : {Peer::refuses, Peer::silent, Peer::untrusted, Peer::other_name}) {
    std::optional<test::ScriptedServer> server;
    if (peer == Peer::silent) server.emplace(test::Script{std::nullopt, "", true});
    if (peer == Peer::untrusted) {
      server.emplace(test::Script{pki.issue({}, {"127.0.0.1"}, false), "", false});
    }
    if (peer == Peer::other_name) {
      // The certificate names another host only, while the clients connect to 127.0.0.1.
      server.emplace(test::Script{pki.issue({"elsewhere.test"}, {}), "", false});
    }
    // For Peer::refuses no server was made, and the origin is one that turns connections away.
    const std::string origin = server ? test::origin_of(*server) : test::refusing_origin();
    const auto https = test::send_once(quick, test::get(origin + "/v2/sync"));
    ASSERT_FALSE(https);
    auto websocket_client = net::WebSocketClient::build({std::chrono::milliseconds(300), 1024});
    ASSERT_TRUE(websocket_client);
    net::WorkerRuntime runtime;
    const auto websocket = runtime.run(
        (*websocket_client)->connect("wss" + origin.substr(5) + "/v2/ws", {}));
    ASSERT_FALSE(websocket);
    // Both forms of each error are tried, the full text and its outermost phrase, because an inner
    // part containing "key" could tip one of them into another group.
    for (const Error& error : {https.error(), websocket.error()}) {
      SCOPED_TRACE(error.to_string());
      EXPECT_EQ(humanize_call_error(error.to_string()).error_class, "network_error");
      EXPECT_EQ(humanize_call_error(error.outermost_phrase()).error_class, "network_error");
    }
  }
}

}  // namespace
}  // namespace zb::backend
