// Preferences and the profile: how stored texts read back, how new choices are normalised,
// and what a profile update stores.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/account/preferences.hpp"
#include "backend/account/profile.hpp"
#include "support/temp_dir.hpp"
#include "zb/store/client_metadata.hpp"
#include "zb/store/local_account.hpp"

namespace zb::backend {
namespace {

// Gives each test a store opened in a new temporary folder. The handle is optional because
// load_preferences also accepts having no store.
class StoredPreferences : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::open_local_store(folder_.path() / "client.sqlite3");
    // A fatal failure here keeps the test body from running, so tests may dereference store_
    // without checking it.
    ASSERT_TRUE(opened);
    store_ = *opened;
  }
  // Writes the raw text, past the normalising functions, then reads every preference back. Earlier
  // keys stay in the store, so calls within one test add up.
  Preferences with(std::string_view key, std::string_view value) {
    EXPECT_TRUE(store::set_client_metadata(*store_, key, value));
    return load_preferences(store_);
  }

  // Declared before the store, so the store is destroyed first and the folder outlives it.
  test::TempDir folder_;
  std::optional<store::LocalStore> store_;
};

// Values are clamped to 50..200, but a text must first fit 32 bits: 2147483647 becomes 200, while
// 2147483648 gives nothing. Spaces, a second sign or other characters also give nothing, so the
// caller can tell bad text from a low number.
TEST(Preferences, VoiceVolumeIsAnOptionalSignAndDigitsClamped) {
  const std::vector<std::pair<std::string, std::optional<std::int32_t>>> cases = {
      {"20", 50},         {"30", 50},  {"120", 120}, {"300", 200},         {"-7", 50},
      {"+150", 150},      {"+", {}},   {"-", {}},    {"", {}},             {"abc", {}},
      {"2147483647", 200}, {"2147483648", {}},       {"-2147483649", {}},  {"+-5", {}},
      {"--5", {}},        {" 120", {}}, {"120 ", {}}, {"1e2", {}},          {"0x10", {}},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_voice_volume(text), expected) << '"' << text << '"';
  }
}

TEST(Preferences, ChoicesAreTheExactLowerCaseWords) {
  EXPECT_EQ(normalise_theme("dark"), "dark");
  EXPECT_EQ(normalise_theme("light"), "light");
  // A word in another case counts as unknown and takes the fallback, "system" for theme and motion
  // and "ru" for language.
  EXPECT_EQ(normalise_theme("Dark"), "system");
  EXPECT_EQ(normalise_theme(""), "system");
  EXPECT_EQ(normalise_language("en"), "en");
  EXPECT_EQ(normalise_language("EN"), "ru");
  EXPECT_EQ(normalise_language("de"), "ru");
  EXPECT_EQ(normalise_motion_mode("reduced"), "reduced");
  EXPECT_EQ(normalise_motion_mode("full"), "full");
  EXPECT_EQ(normalise_motion_mode("Reduced"), "system");
  EXPECT_EQ(normalise_accent("#7C6CF2"), "#7C6CF2");
  // The accent is compared as text with a set of choices, not parsed as a colour: the same colour
  // in lower case is refused, and so is black.
  EXPECT_EQ(normalise_accent("#7c6cf2"), "#4DA3FF");
  EXPECT_EQ(normalise_accent("#000000"), "#4DA3FF");
  // The result outlives the argument it was chosen from.
  const std::string_view chosen = normalise_language(std::string("en"));
  EXPECT_EQ(chosen, "en");
  EXPECT_EQ(clamp_voice_volume(0), 50);
  EXPECT_EQ(clamp_voice_volume(1000), 200);
}

TEST_F(StoredPreferences, DefaultsWithoutStoreOrValues) {
  const Preferences defaults;
  // No store and a store without values must be indistinguishable to the caller.
  EXPECT_EQ(load_preferences(std::nullopt), defaults);
  EXPECT_EQ(load_preferences(store_), defaults);
  EXPECT_EQ(defaults.profile_status_emoji, "💬");
  EXPECT_EQ(defaults.profile_accent, "#4DA3FF");
  EXPECT_EQ(defaults.voice_volume, 100);
  EXPECT_TRUE(defaults.notifications_enabled && defaults.notification_previews &&
              defaults.screenshots_allowed && defaults.auto_download_media);
  EXPECT_EQ(defaults.language, "ru");
  EXPECT_EQ(defaults.theme, "system");
  EXPECT_EQ(defaults.motion_mode, "system");
  EXPECT_FALSE(defaults.reduced_motion);
}

TEST_F(StoredPreferences, ReadBackByTheirRules) {
  // Two different routes: 20 is a number and is clamped to 50, while "abc" does not parse and
  // leaves the default 100.
  EXPECT_EQ(with("ui_voice_volume", "20").voice_volume, 50);
  EXPECT_EQ(with("ui_voice_volume", "abc").voice_volume, 100);
  // The setting is on by default, so the false rows show that a stored text which is not
  // recognised, even an empty one, switches it off. Only a missing key keeps the default.
  for (const auto& [value, expected] : std::vector<std::pair<std::string, bool>>{
           {"TRUE", true}, {"1", true}, {"yes", false}, {"", false}, {"false", false}}) {
    EXPECT_EQ(with("notifications_enabled", value).notifications_enabled, expected) << value;
  }
  EXPECT_EQ(with("ui_theme", "Dark").theme, "system");
  EXPECT_EQ(with("ui_theme", "light").theme, "light");
  EXPECT_EQ(with("ui_language", "EN").language, "ru");
  EXPECT_EQ(with("ui_language", "en").language, "en");
  // Just the mode is written; reduced_motion is derived from it, after normalising, as the
  // capitalised word below shows.
  const Preferences reduced = with("ui_motion_mode", "reduced");
  EXPECT_EQ(reduced.motion_mode, "reduced");
  EXPECT_TRUE(reduced.reduced_motion);
  const Preferences capitalised = with("ui_motion_mode", "Reduced");
  EXPECT_EQ(capitalised.motion_mode, "system");
  EXPECT_FALSE(capitalised.reduced_motion);
  // Profile texts come back unchanged, whatever they hold.
  EXPECT_EQ(with("profile_accent", "#abcdef").profile_accent, "#abcdef");
  // An empty stored emoji stays empty and is not replaced by the default, unlike a missing key.
  EXPECT_EQ(with("profile_status_emoji", "").profile_status_emoji, "");
}

// Limits tried on both sides are 80 for the name, 32 for the username, 160 for the bio and 12 for
// the emoji. The name and username have their own messages; bio and emoji share one.
TEST(Profile, CleaningAndTheFirstBrokenRule) {
  struct Case {
    std::string name, username, bio, emoji;
    std::string failure;  // empty: valid
  };
  // 80 letters but 160 bytes in UTF-8, so this name passes only if characters are counted.
  const std::string cyrillic_80 = [] {
    std::string text;
    for (int i = 0; i < 80; ++i) text += "ж";
    return text;
  }();
  const std::vector<Case> cases = {
      {"   ", "", "", "", std::string(kProfileNameInvalid)},
      {"", "", "", "", std::string(kProfileNameInvalid)},
      {std::string(80, 'a'), "", "", "", ""},
      {cyrillic_80, "", "", "", ""},
      {std::string(81, 'a'), "", "", "", std::string(kProfileNameInvalid)},
      {"Alice", "alice.01", "", "", std::string(kProfileUsernameInvalid)},
      {"Alice", "alice-01", "", "", std::string(kProfileUsernameInvalid)},
      {"Alice", "алиса", "", "", std::string(kProfileUsernameInvalid)},
      {"Alice", std::string(33, 'a'), "", "", std::string(kProfileUsernameInvalid)},
      {"Alice", std::string(32, 'a'), std::string(160, 'b'), std::string(12, 'e'), ""},
      {"Alice", "", std::string(161, 'b'), "", std::string(kProfileTooLong)},
      {"Alice", "", "", std::string(13, 'e'), std::string(kProfileTooLong)},
      // The name rule comes first even when every other field is wrong too.
      {"", "a.b", std::string(161, 'b'), "", std::string(kProfileNameInvalid)},
  };
  for (const Case& c : cases) {
    // Twelve bytes of the name are enough to identify the row, and they end between letters for
    // the two-byte Cyrillic name.
    SCOPED_TRACE(c.name.substr(0, 12) + "|" + c.username + "|" + std::to_string(c.bio.size()));
    const auto cleaned = clean_profile(c.name, c.username, c.bio, c.emoji, "#4DA3FF");
    if (c.failure.empty()) {
      EXPECT_TRUE(cleaned);
    } else {
      ASSERT_FALSE(cleaned);
      EXPECT_EQ(cleaned.error(), c.failure);
    }
  }
  // Trimming covers Unicode spaces such as U+00A0 and U+3000, and the username also loses its
  // leading @ signs. The lower-case accent is not among the choices, so it becomes the default
  // instead of failing.
  const auto cleaned =
      clean_profile("\u00A0 Alice\t", " @@alice_01 ", "\u3000bio\n", " 🙂 ", "#24a887");
  ASSERT_TRUE(cleaned);
  EXPECT_EQ(*cleaned, (Profile{"Alice", "alice_01", "bio", "🙂", "#4DA3FF"}));
}

// Adds an account to the same store, since a profile is split between the two: the display name
// belongs to the account, the other texts to the preferences.
class StoredProfile : public StoredPreferences {
 protected:
  // Returns void because ASSERT_TRUE needs that; a failure leaves this helper but not the calling
  // test.
  void account_named(std::string name) {
    account_.display_name = std::move(name);
    ASSERT_TRUE(store::save_local_account(*store_, account_));
  }
  std::string stored_name() {
    auto account = store::load_local_account(*store_);
    // Two checks in one: the outer value tells whether the read worked, the inner one whether an
    // account exists.
    EXPECT_TRUE(account && *account);
    return account && *account ? (*account)->display_name : "";
  }

  // The name is filled in by account_named before saving, as an account refuses an empty one.
  store::LocalAccount account_{.user_id = *Uuid::parse("11111111-1111-4111-8111-111111111111"),
                               .device_id = *Uuid::parse("22222222-2222-4222-8222-222222222222"),
                               .display_name = ""};
};

TEST_F(StoredProfile, IsReadBackAtTheNextStart) {
  account_named("Old");
  const Profile profile{"Алиса", "alice_01", "bio", "🙂", "#D45D79"};
  ASSERT_TRUE(store_profile(*store_, profile));
  EXPECT_EQ(stored_name(), "Алиса");
  // Loads from the store again, so the comparison is with what was written and not with the
  // Profile in memory.
  const Preferences restored = load_preferences(store_);
  EXPECT_EQ(restored.profile_username, "alice_01");
  EXPECT_EQ(restored.profile_bio, "bio");
  EXPECT_EQ(restored.profile_status_emoji, "🙂");
  EXPECT_EQ(restored.profile_accent, "#D45D79");
}

TEST_F(StoredProfile, NameTheAccountCannotHoldStoresNothing) {
  account_named("Old");
  std::string name;
  for (int i = 0; i < 60; ++i) name += "ж";  // 60 characters but 120 bytes
  // 60 characters are within the profile's limit of 80, so the refusal that follows comes from the
  // account's limit of 96 bytes.
  ASSERT_TRUE(clean_profile(name, "", "", "", ""));
  const auto stored = store_profile(*store_, Profile{name, "alice_01", "bio", "🙂", "#D45D79"});
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), std::string(kProfileNotSaved) + "display name must contain 1..=96 bytes");
  EXPECT_EQ(stored_name(), "Old");
  // Storing is all or nothing: the username, bio and accent were acceptable, yet none of them may
  // remain once the name is refused.
  EXPECT_EQ(load_preferences(store_), Preferences{});
}

// A missing account is not an error: the call succeeds and the display name is not kept.
TEST_F(StoredProfile, WithoutAccountOnlyThePreferencesAreStored) {
  ASSERT_TRUE(store_profile(*store_, Profile{"Alice", "alice", "", "", "#4DA3FF"}));
  EXPECT_EQ(load_preferences(store_).profile_username, "alice");
  auto account = store::load_local_account(*store_);
  ASSERT_TRUE(account);
  // The read itself succeeded and found nothing, so storing a profile did not create an account.
  EXPECT_FALSE(*account);
}

}  // namespace
}  // namespace zb::backend
