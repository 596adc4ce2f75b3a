// The double stands in for ChatBackend: every property of the real object (name, type, change
// signal, position) and every method (name, parameter types and names, result) exists in the
// double the same way.

#include <gtest/gtest.h>

#include <QtCore/QMetaMethod>
#include <QtCore/QMetaProperty>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/chat_backend.hpp"
#include "fake_chat_backend.hpp"

namespace {

// A static meta-object also counts the members inherited from its base classes. The tests
// therefore start at propertyOffset() or methodOffset(), the number of inherited entries, and
// compare what the two classes declare themselves.
const QMetaObject& real = ChatBackend::staticMetaObject;
const QMetaObject& fake = FakeChatBackend::staticMetaObject;

TEST(DoubleMetaObject, CarriesTheRealPropertiesInTheirOrder) {
  // The double may declare further properties after the shared ones, hence "at least" and not
  // "equal". The assertion ends the test before the loop could ask the double for an index it does
  // not have.
  ASSERT_GE(fake.propertyCount() - fake.propertyOffset(),
            real.propertyCount() - real.propertyOffset());
  for (int i = 0; i < real.propertyCount() - real.propertyOffset(); ++i) {
    // Both sides are read at the same distance from their own offset, so a property inserted in
    // the middle of one class makes the pairs after it disagree, even if the set of names still
    // matches.
    const QMetaProperty expected = real.property(real.propertyOffset() + i);
    const QMetaProperty actual = fake.property(fake.propertyOffset() + i);
    SCOPED_TRACE(expected.name());
    EXPECT_STREQ(actual.name(), expected.name());
    EXPECT_EQ(actual.metaType(), expected.metaType());
    EXPECT_STREQ(actual.typeName(), expected.typeName());
    EXPECT_EQ(actual.isWritable(), expected.isWritable());
    EXPECT_EQ(actual.notifySignal().methodSignature(), expected.notifySignal().methodSignature());
    // notifySignalIndex() counts inherited methods too, so each class's own offset is taken off
    // first: index 8 with offset 5 is position 3 among the class's own methods. A property without
    // a signal reports -1, and the two sides then agree when the offsets do.
    EXPECT_EQ(actual.notifySignalIndex() - fake.methodOffset(),
              expected.notifySignalIndex() - real.methodOffset());
  }
}

// The double's method of the same name and parameter types (an int spelled int or
// std::int32_t is the same type), if any.
std::optional<QMetaMethod> fake_counterpart(const QMetaMethod& expected) {
  // Searches by signature and ignores position. Signals and slots are in the same index range as
  // invokable methods, so they are found here as well.
  for (int i = fake.methodOffset(); i < fake.methodCount(); ++i) {
    const QMetaMethod candidate = fake.method(i);
    // Besides skipping unrelated methods, the equal count keeps the parameter loop below within
    // the range of both methods and tells apart overloads of different length.
    if (candidate.name() != expected.name() ||
        candidate.parameterCount() != expected.parameterCount()) {
      continue;
    }
    // Starts true so that a method without parameters matches on its name and count alone.
    bool same = true;
    for (int p = 0; p < expected.parameterCount(); ++p) {
      same = same && candidate.parameterMetaType(p) == expected.parameterMetaType(p);
    }
    // The result type plays no part in the match; the caller compares it, so a wrong result is
    // reported as a mismatch and not as a missing method.
    if (same) return candidate;
  }
  return std::nullopt;
}

// Runs in one direction, from the real object to the double: a method that exists in the double
// alone does not fail here. Order is not compared either, unlike in the table test below.
TEST(DoubleMetaObject, CarriesEveryRealMethod) {
  for (int i = real.methodOffset(); i < real.methodCount(); ++i) {
    const QMetaMethod expected = real.method(i);
    SCOPED_TRACE(expected.methodSignature().toStdString());
    const std::optional<QMetaMethod> actual = fake_counterpart(expected);
    // Has to be an ASSERT, because the lines after it dereference the optional. The first missing
    // method therefore ends the test, and later ones show up once it has been added.
    ASSERT_TRUE(actual) << "missing in the double";
    EXPECT_EQ(actual->methodType(), expected.methodType());
    EXPECT_EQ(actual->returnMetaType(), expected.returnMetaType());
    // Compares the whole list, names and order. The names matter for signals, since a QML handler
    // can refer to a signal's parameters by them.
    EXPECT_EQ(actual->parameterNames(), expected.parameterNames());
  }
}

// One parameter as the table spells it. The type is text that meta_type_named turns into a
// QMetaType, so it has to be a name Qt's type system knows.
struct Argument {
  const char* name;
  const char* type;
};
// One expected method: its bare name without parentheses, its parameters from left to right, and
// its result type, "void" where nothing is returned.
struct InvokableRow {
  const char* name;
  std::vector<Argument> arguments;
  const char* result;
};

// The whole invokable surface, in declaration order, whatever the real object has so far.
const std::vector<InvokableRow> kInvokables = {
    {"message_at", {{"index", "int"}}, "QString"},
    {"message_markdown_html", {{"index", "int"}}, "QString"},
    {"message_plain_text", {{"index", "int"}}, "QString"},
    {"message_markdown_source", {{"index", "int"}}, "QString"},
    {"is_safe_external_link", {{"link", "QString"}}, "bool"},
    {"message_is_own", {{"index", "int"}}, "bool"},
    {"message_is_pending", {{"index", "int"}}, "bool"},
    {"message_is_failed", {{"index", "int"}}, "bool"},
    {"message_send_error", {{"index", "int"}}, "QString"},
    {"message_is_voice", {{"index", "int"}}, "bool"},
    {"message_is_attachment", {{"index", "int"}}, "bool"},
    {"message_has_reply", {{"index", "int"}}, "bool"},
    {"message_reply_excerpt", {{"index", "int"}}, "QString"},
    {"load_reply_target", {{"index", "int"}}, "bool"},
    {"message_attachment_name", {{"index", "int"}}, "QString"},
    {"message_attachment_size", {{"index", "int"}}, "QString"},
    {"message_attachment_mime", {{"index", "int"}}, "QString"},
    {"message_attachment_media_kind", {{"index", "int"}}, "QString"},
    {"message_attachment_thumbnail_data_url", {{"index", "int"}}, "QString"},
    {"message_is_call_offer", {{"index", "int"}}, "bool"},
    {"message_is_call_event", {{"index", "int"}}, "bool"},
    {"message_call_outcome", {{"index", "int"}}, "QString"},
    {"message_call_duration", {{"index", "int"}}, "int"},
    {"message_voice_peak", {{"index", "int"}, {"bar", "int"}}, "int"},
    {"message_event_id", {{"index", "int"}}, "QString"},
    {"message_transcript", {{"index", "int"}}, "QString"},
    {"message_time", {{"index", "int"}}, "QString"},
    {"message_day_label", {{"index", "int"}}, "QString"},
    {"message_is_edited", {{"index", "int"}}, "bool"},
    {"message_sender_id", {{"index", "int"}}, "QString"},
    {"message_sender_name", {{"index", "int"}}, "QString"},
    {"message_created_at_ms", {{"index", "int"}}, "double"},
    {"message_content_kind", {{"index", "int"}}, "QString"},
    {"conversation_title_at", {{"index", "int"}}, "QString"},
    {"conversation_preview_at", {{"index", "int"}}, "QString"},
    {"conversation_id_at", {{"index", "int"}}, "QString"},
    {"conversation_peer_id_at", {{"index", "int"}}, "QString"},
    {"conversation_unread_at", {{"index", "int"}}, "int"},
    {"conversation_time_at", {{"index", "int"}}, "QString"},
    {"select_conversation", {{"index", "int"}}, "void"},
    {"save_message_position",
     {{"index", "int"}, {"at_bottom", "bool"}, {"offset", "double"}},
     "void"},
    {"restore_message_offset", {}, "double"},
    {"message_row_keys", {}, "QString"},
    {"load_conversation_draft", {{"id", "QString"}}, "QString"},
    {"draft_save_failed", {}, "bool"},
    {"save_conversation_draft", {{"id", "QString"}, {"value", "QString"}}, "bool"},
    {"mark_selected_read_through", {{"event_id", "QString"}, {"at_tail", "bool"}}, "void"},
    {"load_older_messages", {}, "void"},
    {"restore_message_index", {}, "int"},
    {"search_conversations", {{"query", "QString"}}, "void"},
    {"search_messages", {{"query", "QString"}, {"fuzzy", "bool"}}, "void"},
    {"clear_message_search", {}, "void"},
    {"rename_selected_conversation", {{"title", "QString"}}, "void"},
    {"create_direct", {{"peer_device_id", "QString"}, {"title", "QString"}}, "void"},
    {"create_group", {{"member_device_ids", "QString"}, {"title", "QString"}}, "void"},
    {"open_saved_messages", {}, "void"},
    {"send_message", {{"text", "QString"}}, "bool"},
    {"send_reply", {{"target_event_id", "QString"}, {"text", "QString"}}, "bool"},
    {"edit_message", {{"index", "int"}, {"text", "QString"}}, "void"},
    {"edit_message_by_id", {{"event_id", "QString"}, {"text", "QString"}}, "void"},
    {"delete_message_by_id", {{"event_id", "QString"}}, "void"},
    {"send_attachment", {{"local_path", "QString"}}, "void"},
    {"retry_message_by_id", {{"event_id", "QString"}}, "void"},
    {"save_attachment", {{"index", "int"}, {"destination_path", "QString"}}, "void"},
    {"open_attachment", {{"index", "int"}}, "void"},
    {"close_attachment_viewer", {}, "void"},
    {"toggle_voice_recording", {}, "void"},
    {"start_voice_recording", {}, "void"},
    {"finish_voice_recording", {}, "void"},
    {"cancel_voice_recording", {}, "void"},
    {"play_ui_sound", {{"kind", "QString"}}, "void"},
    {"play_voice", {{"index", "int"}}, "void"},
    {"update_voice_volume", {{"percent", "int"}}, "void"},
    {"update_profile",
     {{"display_name", "QString"},
      {"username", "QString"},
      {"bio", "QString"},
      {"status_emoji", "QString"},
      {"accent", "QString"}},
     "void"},
    {"update_preference", {{"key", "QString"}, {"enabled", "bool"}}, "void"},
    {"update_language", {{"language", "QString"}}, "void"},
    {"update_theme", {{"theme", "QString"}}, "void"},
    {"update_motion_mode", {{"mode", "QString"}}, "void"},
    {"transcribe_voice", {{"index", "int"}}, "void"},
    {"refresh_presence", {}, "void"},
    {"toggle_call", {}, "void"},
    {"answer_call", {{"index", "int"}}, "void"},
    {"answer_incoming_call", {}, "void"},
    {"reject_incoming_call", {}, "void"},
    {"toggle_call_mute", {}, "void"},
    {"refresh_call_state", {}, "void"},
    {"dismiss_call_feedback", {}, "void"},
    {"set_app_visible", {{"visible", "bool"}}, "void"},
    {"start_sync", {}, "void"},
    {"check_server", {}, "void"},
    {"activate", {{"invite", "QString"}, {"display_name", "QString"}}, "void"},
    {"account_device_at", {{"index", "int"}}, "QString"},
    {"refresh_account_devices", {}, "void"},
    {"begin_device_link", {{"name", "QString"}, {"platform", "QString"}}, "void"},
    {"refresh_device_link", {}, "void"},
    {"cancel_device_link", {}, "void"},
    {"approve_device_link", {}, "void"},
    {"deactivate_account_device", {{"device_id", "QString"}}, "void"},
    {"connect_existing_account", {{"manual_code", "QString"}, {"display_name", "QString"}}, "void"},
    {"confirm_existing_account_sas", {}, "void"},
    {"cancel_existing_account_link", {}, "void"},
    {"message_row_key_changes", {{"since", "double"}}, "QString"},
};

QMetaType meta_type_named(const char* name) {
  // The string_view makes this a comparison of characters; == on two char pointers would compare
  // addresses. Names other than "void" are looked up at run time, and an unknown one gives an
  // invalid type.
  return std::string_view(name) == "void" ? QMetaType::fromType<void>() : QMetaType::fromName(name);
}

TEST(DoubleMetaObject, CarriesTheWholeInvokableTableInOrder) {
  // The place of the table's first row, message_at, among the double's own methods. Row i is
  // expected at methodOffset() + 112 + i, so message_plain_text, row 2, is at 114 past the offset.
  // A signal or other method added in front of message_at shifts the rows, and this number has to
  // move with them.
  constexpr int kFirstInvokable = 112;
  for (std::size_t i = 0; i < kInvokables.size(); ++i) {
    const InvokableRow& expected = kInvokables[i];
    SCOPED_TRACE(expected.name);
    // The table's length is not checked against methodCount(), so double methods after the last
    // row go unnoticed here. A row beyond the double's last method gets an invalid QMetaMethod,
    // whose empty name fails the name check.
    const QMetaMethod method =
        fake.method(fake.methodOffset() + kFirstInvokable + static_cast<int>(i));
    // Method is the kind Qt gives to Q_INVOKABLE functions; a signal or slot of the same name
    // would fail here.
    EXPECT_EQ(method.methodType(), QMetaMethod::Method);
    EXPECT_EQ(method.name().toStdString(), expected.name);
    EXPECT_EQ(method.returnMetaType(), meta_type_named(expected.result));
    // Stops the test on a different count, so the loop below does not ask for parameters the
    // method lacks.
    ASSERT_EQ(method.parameterCount(), static_cast<int>(expected.arguments.size()));
    for (std::size_t a = 0; a < expected.arguments.size(); ++a) {
      const int at = static_cast<int>(a);
      // value() returns an empty name for a position outside the list, where at() would assert.
      EXPECT_EQ(method.parameterNames().value(at).toStdString(), expected.arguments[a].name);
      EXPECT_EQ(method.parameterMetaType(at), meta_type_named(expected.arguments[a].type));
    }
  }
}

// QML finds the type by this class info and not by the C++ class name, so a document that writes
// ChatBackend gets a FakeChatBackend where the double is registered.
TEST(DoubleMetaObject, IsTheQmlElementChatBackend) {
  const int info = fake.indexOfClassInfo("QML.Element");
  // indexOfClassInfo() returns -1 when the entry is absent, and there would then be no value to
  // compare.
  ASSERT_GE(info, 0);
  EXPECT_STREQ(fake.classInfo(info).value(), "ChatBackend");
}

}  // namespace
