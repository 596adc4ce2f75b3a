// The shipped polkit action file: it parses, holds exactly the gate's four actions with their
// Russian and English messages, and asks for the user's own authentication everywhere.

#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QXmlStreamReader>
#include <map>

#include "backend/platform/consent_gate.hpp"

namespace zb::platform::testing {
namespace {

struct PolicyAction {
  std::map<std::string, std::string> messages;  // by xml:lang, "" for the default
  std::map<std::string, std::string> defaults;  // allow_any, allow_inactive, allow_active
};

// The actions of a policy file by their id, or the reader's error.
std::expected<std::map<std::string, PolicyAction>, std::string> read_policy(const char* path) {
  QFile file(QString::fromUtf8(path));
  if (!file.open(QIODevice::ReadOnly)) return std::unexpected("cannot open the file");
  QXmlStreamReader xml(&file);
  std::map<std::string, PolicyAction> actions;
  // Points into the map. Nodes of a std::map don't move when others are inserted, so it stays
  // valid as later actions are added.
  PolicyAction* current = nullptr;
  // Tells the children of `defaults` from an action's other elements, which are skipped rather
  // than stored as defaults.
  bool in_defaults = false;
  while (!xml.atEnd()) {
    xml.readNext();
    // Has to come before the next line, which skips end elements and would leave the flag set.
    if (xml.isEndElement() && xml.name() == QLatin1String("defaults")) in_defaults = false;
    if (!xml.isStartElement()) continue;
    const auto name = xml.name();
    if (name == QLatin1String("action")) {
      current = &actions[xml.attributes().value(QLatin1String("id")).toString().toStdString()];
    } else if (name == QLatin1String("defaults")) {
      in_defaults = true;
    } else if (current != nullptr && name == QLatin1String("message")) {
      // A message without the attribute gives an empty string, the key of the default text.
      const std::string lang = xml.attributes().value(QLatin1String("xml:lang")).toString().toStdString();
      // readElementText also consumes the closing tag, so the loop goes on behind the element.
      current->messages[lang] = xml.readElementText().toStdString();
    } else if (current != nullptr && in_defaults) {
      // Stores whatever element stands here, so an unexpected one makes the later comparison fail.
      current->defaults[name.toString().toStdString()] = xml.readElementText().toStdString();
    }
  }
  // atEnd() is also true after a parse error; without this check a broken file would pass as a
  // shorter list of actions.
  if (xml.hasError()) return std::unexpected(xml.errorString().toStdString());
  return actions;
}

TEST(ConsentActions, TheShippedFileHoldsExactlyTheGatesActions) {
  const auto actions = read_policy(ZB_POLKIT_ACTIONS);
  ASSERT_TRUE(actions) << actions.error();
  // Equal sizes, together with finding each expected id below, rule out extra actions in the file.
  ASSERT_EQ(actions->size(), kConsentActions.size());
  const std::map<std::string, std::string> self_everywhere = {
      {"allow_any", "auth_self"}, {"allow_inactive", "auth_self"}, {"allow_active", "auth_self"}};
  for (const ConsentAction& expected : kConsentActions) {
    SCOPED_TRACE(expected.action_id);
    EXPECT_EQ(consent_action_for(expected.prompt), expected.action_id);
    const auto found = actions->find(std::string(expected.action_id));
    ASSERT_NE(found, actions->end());
    // The prompt itself is the default message. Whole maps are compared, so a missing or
    // additional language fails as well.
    const std::map<std::string, std::string> messages = {
        {"", std::string(expected.prompt)}, {"en", std::string(expected.english_message)}};
    EXPECT_EQ(found->second.messages, messages);
    EXPECT_EQ(found->second.defaults, self_everywhere);
  }
}

TEST(ConsentActions, EveryGatedOperationsPromptHasAnAction) {
  for (const std::string_view prompt : {kAddTrustedDevicePrompt, kApproveTrustedDevicePrompt,
                                        kDeactivateTrustedDevicePrompt, kConnectThisDevicePrompt}) {
    EXPECT_TRUE(consent_action_for(prompt).has_value()) << prompt;
  }
  // The lookup takes exact prompts only: an empty text or one trailing space finds no action.
  EXPECT_FALSE(consent_action_for("").has_value());
  EXPECT_FALSE(consent_action_for(std::string(kAddTrustedDevicePrompt) + " ").has_value());
}

}  // namespace
}  // namespace zb::platform::testing
