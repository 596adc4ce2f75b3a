// Storing, renaming and listing conversations, their members and peers, and the read mark.

#include <gtest/gtest.h>

#include <functional>

#include "pages_test_support.hpp"
#include "zb/store/conversations.hpp"
#include "zb/store/decryption_batches.hpp"
#include "zb/store/message_preview.hpp"

namespace zb::store::testing {
namespace {

wire::Conversation conversation(const Uuid& id_, wire::ConversationKind kind,
                                std::vector<Uuid> members, std::int64_t offset_ms = 0) {
  return {id_, kind, std::move(members), at_offset(offset_ms)};
}

const wire::ConversationKind kDirect = wire::ConversationKind::direct;
const wire::ConversationKind kGroup = wire::ConversationKind::group;

class Conversations : public PagesTest {
 protected:
  // The columns are kind, title, peer, creation time and last sequence, so [0][1] is the title and
  // [0][2] the peer. A missing peer reads as the text "NULL", and an unknown conversation gives no
  // rows at all.
  Rows row_of(const Uuid& conversation_id) {
    return query(store_.path,
                 "SELECT kind, title, COALESCE(peer_device_id, 'NULL'), created_at_ms,"
                 " last_sequence FROM local_conversations WHERE conversation_id = '" +
                     conversation_id.to_string() + "'");
  }
  // Returns an empty list after a failed read, with the failure already reported, so that a test
  // goes on to its own comparison.
  std::vector<Uuid> members(const Uuid& conversation_id) {
    auto listed = list_conversation_members(store_, conversation_id);
    EXPECT_TRUE(listed) << error_text(listed);
    return listed.value_or(std::vector<Uuid>{});
  }
  std::vector<ConversationSummary> list(std::uint32_t limit = 50) {
    auto listed = list_conversations(store_, limit);
    EXPECT_TRUE(listed) << error_text(listed);
    return listed.value_or(std::vector<ConversationSummary>{});
  }
};

// Both calls count bytes and refuse a title that is blank, but they treat outer spaces
// differently. Upsert stores the title as given and counts its spaces; rename trims first and
// counts the rest. So 128 letters between two spaces, 130 bytes in all, are refused by upsert and
// stored as 128 by rename. The ideographic and no-break spaces are trimmed as well.
TEST_F(Conversations, TitleBoundsOfUpsertAndRename) {
  const auto direct = conversation(kConversation, kDirect, {kPeerDevice});
  struct Case {
    std::string title;
    bool upsert_ok;
    std::string stored_by_upsert;
    bool rename_ok;
    std::string stored_by_rename;
  };
  const std::string max(128, 't');
  const std::vector<Case> cases = {
      {max, true, max, true, max},
      {std::string(129, 't'), false, "", false, ""},
      {"   ", false, "", false, ""},
      {"", false, "", false, ""},
      {"  Team  ", true, "  Team  ", true, "Team"},
      {" " + max + " ", false, "", true, max},
      {"\u3000Чат\u00A0", true, "\u3000Чат\u00A0", true, "Чат"},
  };
  // The conversation has to exist before the loop, since renaming an unknown one is an error, as
  // the last check shows.
  ASSERT_TRUE(upsert_conversation(store_, direct, "start", std::nullopt));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // A known title before each case makes it visible that a refused upsert left the stored one
    // alone.
    ASSERT_TRUE(rename_conversation(store_, kConversation, "reset"));
    const Status upserted = upsert_conversation(store_, direct, c.title, std::nullopt);
    EXPECT_EQ(upserted.has_value(), c.upsert_ok);
    if (c.upsert_ok) {
      EXPECT_EQ(row_of(kConversation)[0][1], c.stored_by_upsert);
    } else {
      EXPECT_EQ(error_text(upserted), "conversation title must contain 1..=128 bytes");
      EXPECT_EQ(row_of(kConversation)[0][1], "reset");
    }
    const Status renamed = rename_conversation(store_, kConversation, c.title);
    EXPECT_EQ(renamed.has_value(), c.rename_ok);
    if (c.rename_ok) {
      EXPECT_EQ(row_of(kConversation)[0][1], c.stored_by_rename);
    } else {
      EXPECT_EQ(error_text(renamed), "conversation title must contain 1..=128 bytes");
    }
  }
  EXPECT_EQ(error_text(rename_conversation(store_, kOtherConversation, "x")),
            "conversation does not exist");
}

// A second upsert replaces the kind, the title and the members, but keeps the creation time (1000,
// not 9000), the last sequence and, when none is given, the peer. The members come back in another
// order than they were passed in, so callers cannot rely on their own order.
TEST_F(Conversations, UpsertKeepsPeerUnlessANewOneIsGiven) {
  const auto first = conversation(kConversation, kDirect, {kPeerDevice}, 1000);
  ASSERT_TRUE(upsert_conversation(store_, first, "Chat", kPeerDevice));
  cache(7);  // raises last_sequence
  const auto later = conversation(kConversation, kGroup, {kThirdDevice, kPeerDevice}, 9000);
  ASSERT_TRUE(upsert_conversation(store_, later, "Renamed", std::nullopt));
  EXPECT_EQ(row_of(kConversation), (Rows{{"group", "Renamed", kPeerDevice.to_string(),
                                          std::to_string(kBaseMs + 1000), "7"}}));
  EXPECT_EQ(members(kConversation), (std::vector<Uuid>{kPeerDevice, kThirdDevice}));
  ASSERT_TRUE(upsert_conversation(store_, later, "Renamed", kThirdDevice));
  EXPECT_EQ(row_of(kConversation)[0][2], kThirdDevice.to_string());
  EXPECT_EQ(conversation_peer_device(store_, kConversation).value(), kThirdDevice);
  // An unknown conversation is no error here: the call succeeds and has no peer to give.
  EXPECT_EQ(conversation_peer_device(store_, kOtherConversation).value(), std::nullopt);
}

// The repeated member makes the write fail only after the title and the old member list may
// already have been touched. The old title and the old member must both still be there, so the
// whole upsert has to be undone together.
TEST_F(Conversations, DuplicateMemberChangesNothing) {
  const auto before = conversation(kConversation, kGroup, {kPeerDevice});
  ASSERT_TRUE(upsert_conversation(store_, before, "Before", std::nullopt));
  ASSERT_TRUE(create_group_conversation(store_, conversation(kOtherConversation, kGroup,
                                                             {kPeerDevice})));
  const std::vector<Uuid> twice = {kThirdDevice, kThirdDevice};
  EXPECT_FALSE(upsert_conversation(store_, conversation(kConversation, kGroup, twice), "After",
                                   std::nullopt));
  EXPECT_EQ(row_of(kConversation)[0][1], "Before");
  EXPECT_EQ(members(kConversation), (std::vector<Uuid>{kPeerDevice}));

  // Group creation runs in one transaction too: neither a new conversation nor an emptied
  // member list is left behind.
  const Uuid fresh = id("3c4d5e6f-0000-4000-8000-0000000000c3");
  EXPECT_FALSE(create_group_conversation(store_, conversation(fresh, kGroup, twice)));
  EXPECT_TRUE(row_of(fresh).empty());
  // The existing conversation is the harder case, as its old members are to be replaced: a failure
  // halfway must bring them back.
  EXPECT_FALSE(create_group_conversation(store_, conversation(kOtherConversation, kGroup, twice)));
  EXPECT_EQ(members(kOtherConversation), (std::vector<Uuid>{kPeerDevice}));
}

// A default title is a word for the kind followed by the first eight characters of the id. A
// direct chat's peer is the first listed member that is not this device, here kPeerDevice and not
// kThirdDevice. A group has no peer, and neither has a direct chat that lists only this device.
TEST_F(Conversations, CreateGivesDefaultTitlesAndFindsThePeer) {
  const Uuid group = id("3c4d5e6f-0000-4000-8000-0000000000c3");
  ASSERT_TRUE(create_group_conversation(
      store_, conversation(group, kGroup, {kOwnDevice, kPeerDevice}, 2000)));
  ASSERT_TRUE(create_group_conversation(
      store_, conversation(kConversation, kDirect, {kOwnDevice, kPeerDevice, kThirdDevice})));
  ASSERT_TRUE(create_group_conversation(store_,
                                        conversation(kOtherConversation, kDirect, {kOwnDevice})));
  EXPECT_EQ(row_of(group), (Rows{{"group", "Группа 3c4d5e6f", "NULL",
                                  std::to_string(kBaseMs + 2000), "0"}}));
  EXPECT_EQ(row_of(kConversation)[0][1], "Чат 1a2b3c4d");
  EXPECT_EQ(row_of(kConversation)[0][2], kPeerDevice.to_string());
  EXPECT_EQ(row_of(kOtherConversation)[0][2], "NULL");

  // An existing conversation keeps title, kind and peer; its members are replaced.
  ASSERT_TRUE(rename_conversation(store_, group, "Friends"));
  ASSERT_TRUE(create_group_conversation(store_, conversation(group, kDirect, {kThirdDevice})));
  EXPECT_EQ(row_of(group)[0][0], "group");
  EXPECT_EQ(row_of(group)[0][1], "Friends");
  EXPECT_EQ(members(group), (std::vector<Uuid>{kThirdDevice}));
}

// Bob's second device learns a chat by each path; Bob's first device (the sibling) is in the
// device list of his pinned chain. The chat's other end is always Alice's account.
TEST_F(Conversations, ADirectChatsPeerIsNeverADeviceOfTheOwnAccount) {
  const Uuid sibling = id("00000000-0000-4000-8000-0000000000d0");
  const Uuid alice_second = id("00000000-0000-4000-8000-0000000000d9");
  // This row is what marks the sibling as a device of the own account. The second device of the
  // other account gets no such row, so it stays a possible peer.
  execute(store_.path, "INSERT INTO local_account_devices VALUES ('" + sibling.to_string() +
                           "', 'Bob', 'linux', 'active', 0, NULL, 0)");
  struct Case {
    std::string name;
    std::function<void(const Uuid& chat)> learn;
    std::optional<Uuid> peer;
  };
  // The member list is copied into the returned function, which runs later in the loop, when the
  // argument of this call no longer exists.
  const auto listed = [&](std::vector<Uuid> members) {
    return [this, members](const Uuid& chat) {
      ASSERT_TRUE(create_group_conversation(store_, conversation(chat, kDirect, members)));
    };
  };
  // Writes the row directly, because the calls under test are expected never to store the sibling
  // as peer and so could not set up this state.
  const auto stored_with_peer = [&](const Uuid& peer) {
    return [this, peer](const Uuid& chat) {
      execute(store_.path, "INSERT INTO local_conversations(conversation_id, kind, title,"
                           " peer_device_id, created_at_ms) VALUES ('" + chat.to_string() +
                               "', 'direct', 't', '" + peer.to_string() + "', 0)");
    };
  };
  // In the discovery cases a stored peer is replaced only if it belongs to the own account: the
  // sibling gives way to kPeerDevice, while alice_second stays even though kPeerDevice is listed
  // before it. Creation follows the same rule for the peer it is handed. A chat known only from
  // its events takes the first sender from outside the own account, and has no peer until there is
  // one.
  const std::vector<Case> cases = {
      {"discovery lists the named sibling first", listed({sibling, kPeerDevice, kOwnDevice}),
       kPeerDevice},
      {"discovery lists the other account's named device first",
       listed({alice_second, kPeerDevice, kOwnDevice, sibling}), alice_second},
      {"discovery lists the own account only", listed({sibling, kOwnDevice}), std::nullopt},
      {"discovery mends a stored sibling",
       [&](const Uuid& chat) {
         stored_with_peer(sibling)(chat);
         listed({sibling, kPeerDevice, kOwnDevice})(chat);
       },
       kPeerDevice},
      {"discovery keeps a stored device of the other account",
       [&](const Uuid& chat) {
         stored_with_peer(alice_second)(chat);
         listed({sibling, kPeerDevice, kOwnDevice, alice_second})(chat);
       },
       alice_second},
      {"creation names the sibling",
       [&](const Uuid& chat) {
         ASSERT_TRUE(upsert_conversation(
             store_, conversation(chat, kDirect, {sibling, kOwnDevice, kPeerDevice}), "Chat",
             sibling));
       },
       kPeerDevice},
      {"creation names a device of the other account",
       [&](const Uuid& chat) {
         ASSERT_TRUE(upsert_conversation(
             store_, conversation(chat, kDirect, {alice_second, kOwnDevice, kPeerDevice}), "Chat",
             alice_second));
       },
       alice_second},
      {"the first senders are this device, then the sibling, then the other account",
       [&](const Uuid& chat) {
         cache(1, kOwnDevice, -1, chat);
         cache(2, sibling, -1, chat);
         cache(3, kPeerDevice, -1, chat);
       },
       kPeerDevice},
      {"only the sibling has sent", [&](const Uuid& chat) { cache(4, sibling, -1, chat); },
       std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a conversation of its own, so no stored peer carries over. The counter is
    // padded with zeros to the 12 digits that the last group of a UUID needs.
    const Uuid chat = id(fmt::format("4d5e6f70-0000-4000-8000-{:012}", ++n));
    c.learn(chat);
    EXPECT_EQ(conversation_peer_device(store_, chat).value(), c.peer);
  }
}

// Each member's names: the title of the oldest direct chat with the device, and the device's
// name in the account's own device list.
TEST_F(Conversations, MemberNamesComeFromDirectChatsAndTheAccountsDevices) {
  const Uuid group = id("3c4d5e6f-0000-4000-8000-0000000000c3");
  const Uuid later_direct = id("4d5e6f70-0000-4000-8000-0000000000c4");
  ASSERT_TRUE(create_group_conversation(
      store_, conversation(group, kGroup, {kThirdDevice, kOwnDevice, kPeerDevice})));
  ASSERT_TRUE(create_group_conversation(
      store_, conversation(kConversation, kDirect, {kOwnDevice, kPeerDevice}, 1000)));
  ASSERT_TRUE(rename_conversation(store_, kConversation, "Анна"));
  // A second direct chat with the same device, created 4000 ms after the first. Its title must not
  // appear below, since the oldest chat gives the name.
  ASSERT_TRUE(create_group_conversation(
      store_, conversation(later_direct, kDirect, {kOwnDevice, kPeerDevice}, 5000)));
  ASSERT_TRUE(rename_conversation(store_, later_direct, "Анна, рабочий"));
  execute(store_.path,
          "INSERT INTO local_account_devices VALUES ('" + kOwnDevice.to_string() +
              "', 'Ноутбук', 'linux', 'active', 0, NULL, 1)");

  struct Case {
    std::string name;
    Uuid conversation;
    ConversationMembers expected;
  };
  // Members come back as own, peer, third, although the group was created with the third device
  // first. The third has neither a direct chat nor a row in the device list, so both its names are
  // absent. The leading flag is true for the group only, and an unknown conversation gives an
  // empty answer, not an error.
  const std::vector<Case> cases = {
      {"group", group,
       {true,
        {{kOwnDevice, std::nullopt, "Ноутбук"},
         {kPeerDevice, "Анна", std::nullopt},
         {kThirdDevice, std::nullopt, std::nullopt}}}},
      {"direct", kConversation,
       {false, {{kOwnDevice, std::nullopt, "Ноутбук"}, {kPeerDevice, "Анна", std::nullopt}}}},
      {"unknown", id("5e6f7081-0000-4000-8000-0000000000c5"), {false, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto listed = list_member_names(store_, c.conversation);
    ASSERT_TRUE(listed) << error_text(listed);
    EXPECT_EQ(*listed, c.expected);
  }
}

// Without the account there is no telling which member is the own device, so no peer is stored
// even though the only member is in fact another device.
TEST_F(Conversations, WithoutALocalAccountADirectChatHasNoPeer) {
  execute(store_.path, "DELETE FROM local_account");
  ASSERT_TRUE(create_group_conversation(store_,
                                        conversation(kConversation, kDirect, {kPeerDevice})));
  EXPECT_EQ(row_of(kConversation)[0][2], "NULL");
}

// The bad ids are written straight into the tables. Reading them must give an error that names the
// field, so that damaged data is not passed over in silence.
TEST_F(Conversations, StoredIdsThatAreNoUuidsFailTheirReads) {
  execute(store_.path,
          "INSERT INTO local_conversations(conversation_id, kind, title, peer_device_id,"
          " created_at_ms) VALUES ('" + kConversation.to_string() + "', 'direct', 't', 'peer', 0);"
          " INSERT INTO local_conversation_members VALUES ('" + kConversation.to_string() +
              "', 'member')");
  EXPECT_EQ(error_text(conversation_peer_device(store_, kConversation)), "invalid peer device id");
  EXPECT_EQ(error_text(list_conversation_members(store_, kConversation)),
            "invalid group member device id");
  execute(store_.path, "INSERT INTO local_conversations(conversation_id, kind, title,"
                       " created_at_ms) VALUES ('chat', 'direct', 't', 0)");
  // The first conversation's id is well formed, yet one bad id fails the whole list.
  EXPECT_EQ(error_text(list_conversations(store_, 10)), "invalid local conversation id");
}

TEST_F(Conversations, ListOrderLimitAndPreviewSource) {
  // Three conversations: one empty and new, one with received events, one whose newest item
  // waits in the plaintext queue behind an older received event.
  const Uuid empty = id("3c4d5e6f-0000-4000-8000-0000000000c3");
  // With no events, its creation time serves as the time of last activity, which puts it on top at
  // 50'000.
  ASSERT_TRUE(create_group_conversation(store_, conversation(empty, kGroup, {}, 50'000)));
  cache(1, kPeerDevice, 10'000);
  cache(2, kPeerDevice, 20'000);
  decrypt(event_id(2), "text", "latest received");
  cache(3, kPeerDevice, 30'000, kOtherConversation);
  plaintext_row(event_id(4), "text", "typed reply", kBaseMs + 40'000, 0, "NULL",
                kOtherConversation);

  // Sorted by last activity: 50'000, 40'000, 20'000. The queued reply gives the second
  // conversation its preview and its time, but the latest sequence stays 3, the one received
  // event, and the reply is not counted as unread.
  const std::vector<ConversationSummary> expected = {
      {empty, "Группа 3c4d5e6f", "Новый диалог", 0, kBaseMs + 50'000, 0},
      {kOtherConversation, "Чат 2b3c4d5e", "typed reply", 3, kBaseMs + 40'000, 1},
      {kConversation, "Чат 1a2b3c4d", "latest received", 2, kBaseMs + 20'000, 2},
  };
  EXPECT_EQ(list(), expected);
  // A limit of 0 is raised to 1, so the list still returns the newest conversation.
  EXPECT_EQ(list(0), std::vector<ConversationSummary>(expected.begin(), expected.begin() + 1));
  EXPECT_EQ(list(2), std::vector<ConversationSummary>(expected.begin(), expected.begin() + 2));
  auto startup = list_conversations_for_startup(store_);
  ASSERT_TRUE(startup);
  EXPECT_EQ(*startup, expected);

  // Once the queued message is sent and acknowledged, the summary's latest event takes over.
  execute(store_.path, "DELETE FROM pending_plaintext_messages");
  // Event 3 was never decrypted, so the preview falls back to the waiting text and the time
  // returns from 40'000 to 30'000.
  EXPECT_EQ(list()[1].preview, "\U0001F512 Ожидает расшифровки");
  EXPECT_EQ(list()[1].last_activity_ms, kBaseMs + 30'000);
}

TEST_F(Conversations, ListPrefersAnUnsentOutboxRowAndTiesByLatestSequence) {
  cache(1, kPeerDevice, 10'000);
  cache(2, kPeerDevice, 10'000, kOtherConversation);
  EXPECT_EQ(list()[0].conversation_id, kOtherConversation);  // same time, larger sequence

  outbox_row(event_id(5), kBaseMs + 60'000);
  decrypt(event_id(5), "call_offer", "{}");
  // This row is 10 seconds newer, but it is already marked as sent. The time expected below is
  // that of the unsent row, 60'000.
  outbox_row(event_id(6), kBaseMs + 70'000, 0, "sent");
  const ConversationSummary first = list()[0];
  EXPECT_EQ(first.conversation_id, kConversation);
  // A queued offer is this device's own call: never one to answer.
  EXPECT_EQ(first.preview, "\u260E Исходящий аудиозвонок");
  EXPECT_EQ(first.last_activity_ms, kBaseMs + 60'000);
}

// The kind is the same both times, so the sender alone decides between the two texts.
TEST_F(Conversations, ALatestCallOfferReadsAsIncomingOnlyFromAnotherDevice) {
  std::uint64_t next = 0;
  for (const auto& [sender, preview] :
       {std::pair{kPeerDevice, "\u260E Входящий защищённый звонок \u00B7 нажмите, чтобы ответить"},
        std::pair{kOwnDevice, "\u260E Исходящий аудиозвонок"}}) {
    SCOPED_TRACE(sender.to_string());
    // Each a newer event than the one before.
    ++next;
    // The time grows with the number, 10'000 and then 20'000, so each new offer becomes the latest
    // item of the conversation.
    cache(next, sender, static_cast<std::int64_t>(next) * 10'000);
    decrypt(event_id(next), "call_offer", "{}");
    EXPECT_EQ(list()[0].preview, preview);
  }
}

// The list's last line of a received message: waiting while no pass tried it, final once no
// key opened it, and the message itself once a later pass did.
TEST_F(Conversations, AMessageNoKeyOpenedEndsWaitingInTheList) {
  ASSERT_TRUE(create_group_conversation(store_, conversation(kConversation, kDirect,
                                                             {kOwnDevice, kPeerDevice})));
  cache(1);
  const auto preview = [&] { return list().at(0).preview; };
  EXPECT_EQ(preview(), "🔒 Ожидает расшифровки");
  const std::vector<FailedDecryption> failed = {{event_id(1), kPeerDevice, "bad message mac", 5}};
  // Recording the failure is what switches the preview from waiting to final; the stored event
  // itself is still there and can be opened later.
  ASSERT_TRUE(record_failed_decryptions(store_, failed));
  EXPECT_EQ(preview(), kUndecryptableMessage);
  const std::vector<Uuid> senders = {kPeerDevice};
  ASSERT_TRUE(retry_failed_decryptions_from(store_, senders));
  EXPECT_EQ(preview(), kUndecryptableMessage) << "a retry still to come is no answer";
  decrypt(event_id(1), "text", "открылось");
  EXPECT_EQ(preview(), "открылось");
}

// 205 rows are more than the largest limit, so a result of 200 comes from the cap and not from
// running out of rows. 199 shows that a limit under the cap is taken as it is.
TEST_F(Conversations, ListHonoursTheLargestLimit) {
  for (int n = 0; n < 205; ++n) {
    execute(store_.path, fmt::format("INSERT INTO local_conversations(conversation_id, kind,"
                                     " title, created_at_ms) VALUES ('{}', 'group', 't', {})",
                                     fmt::format("c0000000-0000-4000-8000-{:012d}", n), n));
  }
  EXPECT_EQ(list(1000).size(), 200u);
  EXPECT_EQ(list(200).size(), 200u);
  EXPECT_EQ(list(199).size(), 199u);
}

// Of the six events only 1, 3 and 5 count as unread: event 2 is from this device, event 4 is an
// edit and event 6 belongs to another conversation. Reading up to event 3 leaves event 5, so the
// count goes from 3 to 1.
TEST_F(Conversations, MarkReadMovesTheMarkForwardAndRecounts) {
  cache(1);
  cache(2, kOwnDevice);
  cache(3);
  cache(4);
  decrypt(event_id(4), "edit", "{}");
  cache(5);
  cache(6, kPeerDevice, 6000, kOtherConversation);
  const auto mark = [&] {
    return query(store_.path, "SELECT last_read_sequence, updated_at_ms FROM"
                              " conversation_read_state WHERE conversation_id = '" +
                                  kConversation.to_string() + "'");
  };
  const auto unread = [&] {
    return query(store_.path, "SELECT unread_count FROM conversation_summary_projection"
                              " WHERE conversation_id = '" + kConversation.to_string() + "'");
  };
  EXPECT_EQ(unread(), (Rows{{"3"}}));

  EXPECT_TRUE(mark_conversation_read(store_, kConversation, event_id(3), 111).value());
  EXPECT_EQ(mark(), (Rows{{"3", "111"}}));
  EXPECT_EQ(unread(), (Rows{{"1"}}));  // event 5; 4 is an edit

  // An older event: the mark stays; true only when the recount corrects a drifted count.
  EXPECT_FALSE(mark_conversation_read(store_, kConversation, event_id(1), 222).value());
  // Sets a wrong count on purpose. The next call returns true because it puts 9 back to 1, while
  // the mark keeps both its sequence and its time, 111 and not 333.
  execute(store_.path, "UPDATE conversation_summary_projection SET unread_count = 9");
  EXPECT_TRUE(mark_conversation_read(store_, kConversation, event_id(1), 333).value());
  EXPECT_EQ(mark(), (Rows{{"3", "111"}}));
  EXPECT_EQ(unread(), (Rows{{"1"}}));

  // The newest event clears the count whatever it had drifted to.
  execute(store_.path, "UPDATE conversation_summary_projection SET unread_count = 0");
  // The count already reads 0 here, so the true comes from the mark itself moving from 3 to 5.
  EXPECT_TRUE(mark_conversation_read(store_, kConversation, event_id(5), 444).value());
  EXPECT_EQ(mark(), (Rows{{"5", "444"}}));
  EXPECT_EQ(unread(), (Rows{{"0"}}));

  // An event of another conversation, or none at all: false, nothing changed.
  EXPECT_FALSE(mark_conversation_read(store_, kConversation, event_id(6), 555).value());
  EXPECT_FALSE(mark_conversation_read(store_, kConversation, event_id(99), 555).value());
  EXPECT_EQ(mark(), (Rows{{"5", "444"}}));
}

// The mark commits without waiting for the disk; a connection kept for later operations gets
// its own level back, so that their commits still wait.
TEST_F(Conversations, AMarkLeavesAKeptConnectionAtItsSynchronousLevel) {
  cache(1);
  // The synchronous level belongs to a connection, not to the database file. The check means
  // something only if the mark and both readings use this kept connection, so it has to stay alive
  // until the end of the test.
  const auto kept = KeptConnection::open(store_).value();
  const auto level = [&] {
    auto connection = open_store_connection(store_).value();
    auto statement = connection.prepare("PRAGMA synchronous").value();
    EXPECT_TRUE(statement.step().value());
    return statement.integer(0).value();
  };
  const std::int64_t before = level();
  ASSERT_TRUE(mark_conversation_read(store_, kConversation, event_id(1), 111).value());
  EXPECT_EQ(level(), before);
  // SQLite's value 1 is NORMAL. Had the level been 1 from the start, the comparison above would
  // hold even if nothing were restored.
  EXPECT_NE(before, 1) << "the relaxed level, NORMAL, is the one to restore from";
}

// The interface marks its tail on every settle of the view: a mark that changes nothing only
// reads, so it answers at once while another connection (the sync thread's) holds the write
// lock, instead of waiting for it.
TEST_F(Conversations, AMarkThatChangesNothingTakesNoWriteLock) {
  cache(1);
  cache(2);
  ASSERT_TRUE(mark_conversation_read(store_, kConversation, event_id(2), 111).value());
  auto writer = open_store_connection(store_);
  ASSERT_TRUE(writer) << error_text(writer);
  // An immediate transaction takes the write lock as it begins, so the lock is held without a
  // single row being written.
  auto holding = sqlite::Transaction::begin(*writer, sqlite::TransactionKind::immediate);
  ASSERT_TRUE(holding) << error_text(holding);
  // Three ways to change nothing: an event older than the mark, the marked event itself, and one
  // that does not exist. Each must succeed with false, because an attempt to write would run into
  // the held lock.
  for (const Uuid& event : {event_id(1), event_id(2), event_id(99)}) {
    SCOPED_TRACE(event.to_string());
    const auto marked = mark_conversation_read(store_, kConversation, event, 222);
    ASSERT_TRUE(marked) << error_text(marked);
    EXPECT_FALSE(*marked);
  }
}

// A conversation without a read state counts as read up to 0, so an event numbered 0 does not move
// the mark, and no row is written for it.
TEST_F(Conversations, MarkReadAtSequenceZeroCreatesNoReadState) {
  cache(0);
  EXPECT_FALSE(mark_conversation_read(store_, kConversation, event_id(0), 1).value());
  EXPECT_EQ(query(store_.path, "SELECT COUNT(*) FROM conversation_read_state"), (Rows{{"0"}}));
}

}  // namespace
}  // namespace zb::store::testing
