// The meta-object of ChatBackend as QML and the tests see it: class, properties, change
// signals, setter slots, the invokables, and how qt_metacast and qt_metacall pass on what is
// not theirs.

#include <gtest/gtest.h>

#include <QtCore/QMetaMethod>
#include <QtCore/QMetaProperty>
#include <QtCore/QMetaType>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/bridge_test_support.hpp"
#include "bridge/chat_backend.hpp"

namespace zb::bridge {
namespace {

struct PropertyRow {
  const char* name;
  const char* kind;  // "string", "bool" or "int"
};

// The properties in declaration order.
const std::vector<PropertyRow> kProperties = {
    {"message_count", "int"},
    {"has_older_messages", "bool"},
    {"conversation_count", "int"},
    {"conversation_revision", "int"},
    {"message_revision", "int"},
    {"status", "string"},
    {"online", "bool"},
    {"busy", "bool"},
    {"activated", "bool"},
    {"device_id", "string"},
    {"display_name", "string"},
    {"profile_username", "string"},
    {"profile_bio", "string"},
    {"profile_status_emoji", "string"},
    {"profile_accent", "string"},
    {"selected_title", "string"},
    {"selected_conversation_id", "string"},
    {"selected_peer_id", "string"},
    {"peer_online", "bool"},
    {"peer_presence", "string"},
    {"safety_code", "string"},
    {"e2ee_ready", "bool"},
    {"recording", "bool"},
    {"playing_voice", "bool"},
    {"voice_volume", "int"},
    {"voice_player_source", "string"},
    {"voice_player_index", "int"},
    {"notifications_enabled", "bool"},
    {"notification_previews", "bool"},
    {"screenshots_allowed", "bool"},
    {"auto_download_media", "bool"},
    {"language", "string"},
    {"theme", "string"},
    {"motion_mode", "string"},
    {"reduced_motion", "bool"},
    {"transcript_revision", "int"},
    {"message_search_active", "bool"},
    {"call_active", "bool"},
    {"call_muted", "bool"},
    {"call_peer_speaking", "bool"},
    {"call_peer_muted", "bool"},
    {"incoming_call", "bool"},
    {"call_state", "string"},
    {"call_phase", "string"},
    {"call_detail", "string"},
    {"account_device_count", "int"},
    {"device_trust_state", "string"},
    {"device_link_state", "string"},
    {"device_link_code", "string"},
    {"device_link_sas", "string"},
    {"target_link_state", "string"},
    {"target_link_sas", "string"},
    {"media_viewer_open", "bool"},
    {"media_viewer_source", "string"},
    {"media_viewer_kind", "string"},
    {"media_viewer_name", "string"},
};

// The invokables in declaration order, methods 112 to 210.
struct InvokableRow {
  const char* name;
  std::vector<const char*> arguments;
  const char* result;
  bool is_const;
};
const std::vector<InvokableRow> kInvokables = {
    {"message_at", {"index"}, "QString", true},
    {"message_markdown_html", {"index"}, "QString", true},
    {"message_plain_text", {"index"}, "QString", true},
    {"message_markdown_source", {"index"}, "QString", true},
    {"is_safe_external_link", {"link"}, "bool", true},
    {"message_is_own", {"index"}, "bool", true},
    {"message_is_pending", {"index"}, "bool", true},
    {"message_is_failed", {"index"}, "bool", true},
    {"message_send_error", {"index"}, "QString", true},
    {"message_is_voice", {"index"}, "bool", true},
    {"message_is_attachment", {"index"}, "bool", true},
    {"message_has_reply", {"index"}, "bool", true},
    {"message_reply_excerpt", {"index"}, "QString", true},
    {"load_reply_target", {"index"}, "bool", false},
    {"message_attachment_name", {"index"}, "QString", true},
    {"message_attachment_size", {"index"}, "QString", true},
    {"message_attachment_mime", {"index"}, "QString", true},
    {"message_attachment_media_kind", {"index"}, "QString", true},
    {"message_attachment_thumbnail_data_url", {"index"}, "QString", true},
    {"message_is_call_offer", {"index"}, "bool", true},
    {"message_is_call_event", {"index"}, "bool", true},
    {"message_call_outcome", {"index"}, "QString", true},
    {"message_call_duration", {"index"}, "::std::int32_t", true},
    {"message_voice_peak", {"index", "bar"}, "::std::int32_t", true},
    {"message_event_id", {"index"}, "QString", true},
    {"message_transcript", {"index"}, "QString", true},
    {"message_time", {"index"}, "QString", true},
    {"message_day_label", {"index"}, "QString", true},
    {"message_is_edited", {"index"}, "bool", true},
    {"message_sender_id", {"index"}, "QString", true},
    {"message_sender_name", {"index"}, "QString", true},
    {"message_created_at_ms", {"index"}, "double", true},
    {"message_content_kind", {"index"}, "QString", true},
    {"conversation_title_at", {"index"}, "QString", true},
    {"conversation_preview_at", {"index"}, "QString", true},
    {"conversation_id_at", {"index"}, "QString", true},
    {"conversation_peer_id_at", {"index"}, "QString", true},
    {"conversation_unread_at", {"index"}, "::std::int32_t", true},
    {"conversation_time_at", {"index"}, "QString", true},
    {"select_conversation", {"index"}, "void", false},
    {"save_message_position", {"index", "at_bottom", "offset"}, "void", false},
    {"restore_message_offset", {}, "double", true},
    {"message_row_keys", {}, "QString", true},
    {"load_conversation_draft", {"id"}, "QString", true},
    {"draft_save_failed", {}, "bool", true},
    {"save_conversation_draft", {"id", "value"}, "bool", false},
    {"mark_selected_read_through", {"event_id", "at_tail"}, "void", false},
    {"load_older_messages", {}, "void", false},
    {"restore_message_index", {}, "::std::int32_t", true},
    {"search_conversations", {"query"}, "void", false},
    {"search_messages", {"query", "fuzzy"}, "void", false},
    {"clear_message_search", {}, "void", false},
    {"rename_selected_conversation", {"title"}, "void", false},
    {"create_direct", {"peer_device_id", "title"}, "void", false},
    {"create_group", {"member_device_ids", "title"}, "void", false},
    {"open_saved_messages", {}, "void", false},
    {"send_message", {"text"}, "bool", false},
    {"send_reply", {"target_event_id", "text"}, "bool", false},
    {"edit_message", {"index", "text"}, "void", false},
    {"edit_message_by_id", {"event_id", "text"}, "void", false},
    {"delete_message_by_id", {"event_id"}, "void", false},
    {"send_attachment", {"local_path"}, "void", false},
    {"retry_message_by_id", {"event_id"}, "void", false},
    {"save_attachment", {"index", "destination_path"}, "void", false},
    {"open_attachment", {"index"}, "void", false},
    {"close_attachment_viewer", {}, "void", false},
    {"toggle_voice_recording", {}, "void", false},
    {"start_voice_recording", {}, "void", false},
    {"finish_voice_recording", {}, "void", false},
    {"cancel_voice_recording", {}, "void", false},
    {"play_ui_sound", {"kind"}, "void", true},
    {"play_voice", {"index"}, "void", false},
    {"update_voice_volume", {"percent"}, "void", false},
    {"update_profile",
     {"display_name", "username", "bio", "status_emoji", "accent"},
     "void",
     false},
    {"update_preference", {"key", "enabled"}, "void", false},
    {"update_language", {"language"}, "void", false},
    {"update_theme", {"theme"}, "void", false},
    {"update_motion_mode", {"mode"}, "void", false},
    {"transcribe_voice", {"index"}, "void", false},
    {"refresh_presence", {}, "void", false},
    {"toggle_call", {}, "void", false},
    {"answer_call", {"index"}, "void", false},
    {"answer_incoming_call", {}, "void", false},
    {"reject_incoming_call", {}, "void", false},
    {"toggle_call_mute", {}, "void", false},
    {"refresh_call_state", {}, "void", false},
    {"dismiss_call_feedback", {}, "void", false},
    {"set_app_visible", {"visible"}, "void", false},
    {"start_sync", {}, "void", false},
    {"check_server", {}, "void", false},
    {"activate", {"invite", "display_name"}, "void", false},
    {"account_device_at", {"index"}, "QString", true},
    {"refresh_account_devices", {}, "void", false},
    {"begin_device_link", {"name", "platform"}, "void", false},
    {"refresh_device_link", {}, "void", false},
    {"cancel_device_link", {}, "void", false},
    {"approve_device_link", {}, "void", false},
    {"deactivate_account_device", {"device_id"}, "void", false},
    {"connect_existing_account", {"manual_code", "display_name"}, "void", false},
    {"confirm_existing_account_sas", {}, "void", false},
    {"cancel_existing_account_link", {}, "void", false},
    {"message_row_key_changes", {"since"}, "QString", true},
};

constexpr int kSignals = 56;

// The type name the meta-object records for a kind.
const char* type_name_of(const std::string& kind) {
  if (kind == "string") return "QString";
  if (kind == "bool") return "bool";
  return "::std::int32_t";
}

// What a property's type resolves to: the recorded "::std::int32_t" is Qt's int.
QMetaType meta_type_of(const std::string& kind) {
  if (kind == "string") return QMetaType::fromType<QString>();
  if (kind == "bool") return QMetaType::fromType<bool>();
  return QMetaType::fromType<int>();
}

std::string capitalised(std::string name) {
  name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  return name;
}

class MetaObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_backend_environment(
        test::test_environment(std::make_shared<test::MemoryCredentialStore>()));
  }
  const QMetaObject& meta = ChatBackend::staticMetaObject;
};

TEST_F(MetaObjectTest, ClassAndClassInformation) {
  EXPECT_STREQ(meta.className(), "ChatBackend");
  EXPECT_EQ(meta.superClass(), &QObject::staticMetaObject);
  ASSERT_EQ(meta.classInfoCount() - meta.classInfoOffset(), 1);
  const QMetaClassInfo info = meta.classInfo(meta.classInfoOffset());
  EXPECT_STREQ(info.name(), "QML.Element");
  EXPECT_STREQ(info.value(), "ChatBackend");
  EXPECT_EQ(meta.enumeratorCount() - meta.enumeratorOffset(), 0);
  EXPECT_EQ(meta.constructorCount(), 0);
}

TEST_F(MetaObjectTest, PropertiesSignalsAndSettersFollowTheTableOrder) {
  ASSERT_EQ(meta.propertyCount() - meta.propertyOffset(), static_cast<int>(kProperties.size()));
  ASSERT_EQ(meta.methodCount() - meta.methodOffset(),
            2 * kSignals + static_cast<int>(kInvokables.size()));
  for (std::size_t i = 0; i < kProperties.size(); ++i) {
    const PropertyRow& expected = kProperties[i];
    SCOPED_TRACE(expected.name);
    const QMetaProperty property = meta.property(meta.propertyOffset() + static_cast<int>(i));
    EXPECT_STREQ(property.name(), expected.name);
    EXPECT_EQ(property.metaType(), meta_type_of(expected.kind));
    EXPECT_TRUE(property.isReadable());
    EXPECT_TRUE(property.isWritable());
    EXPECT_TRUE(property.isStored());
    EXPECT_TRUE(property.isScriptable());
    EXPECT_TRUE(property.isDesignable());
    EXPECT_FALSE(property.isConstant());
    EXPECT_FALSE(property.isFinal());
    EXPECT_FALSE(property.isRequired());
    EXPECT_FALSE(property.isResettable());
    EXPECT_EQ(property.notifySignalIndex(), meta.methodOffset() + static_cast<int>(i));

    const QMetaMethod signal = meta.method(meta.methodOffset() + static_cast<int>(i));
    EXPECT_EQ(signal.methodType(), QMetaMethod::Signal);
    EXPECT_EQ(signal.name().toStdString(), std::string(expected.name) + "Changed");
    EXPECT_EQ(signal.parameterCount(), 0);

    const QMetaMethod setter = meta.method(meta.methodOffset() + kSignals + static_cast<int>(i));
    EXPECT_EQ(setter.methodType(), QMetaMethod::Slot);
    EXPECT_EQ(setter.name().toStdString(), "set" + capitalised(expected.name));
    ASSERT_EQ(setter.parameterCount(), 1);
    EXPECT_EQ(setter.parameterNames().value(0), "value");
    // The name as recorded, which the property shares.
    EXPECT_STREQ(setter.parameterTypeName(0).constData(), type_name_of(expected.kind));
  }
  for (std::size_t i = 0; i < kInvokables.size(); ++i) {
    const InvokableRow& expected = kInvokables[i];
    SCOPED_TRACE(expected.name);
    const QMetaMethod method =
        meta.method(meta.methodOffset() + 2 * kSignals + static_cast<int>(i));
    EXPECT_EQ(method.methodType(), QMetaMethod::Method);
    EXPECT_EQ(method.name().toStdString(), expected.name);
    ASSERT_EQ(method.parameterCount(), static_cast<int>(expected.arguments.size()));
    for (std::size_t a = 0; a < expected.arguments.size(); ++a) {
      EXPECT_EQ(method.parameterNames().value(static_cast<int>(a)).toStdString(),
                expected.arguments[a]);
    }
    EXPECT_STREQ(method.typeName(), expected.result);
    EXPECT_EQ(method.isConst(), expected.is_const);
  }
}

TEST_F(MetaObjectTest, MetacastAnswersOnlyItsOwnName) {
  ChatBackend backend;
  EXPECT_EQ(backend.qt_metacast("ChatBackend"), static_cast<void*>(&backend));
  EXPECT_EQ(backend.qt_metacast("QObject"), static_cast<void*>(static_cast<QObject*>(&backend)));
  for (const char* other : {"BackendStateHolder", "zb::bridge::BackendStateHolder", "ThreadAccess",
                            "zb::bridge::ThreadAccess", "QQmlParserStatus"}) {
    EXPECT_EQ(backend.qt_metacast(other), nullptr) << other;
  }
}

TEST_F(MetaObjectTest, NumbersPastItsOwnArePassedOnReduced) {
  ChatBackend backend;
  const int properties = meta.propertyCount() - meta.propertyOffset();
  const int methods = meta.methodCount() - meta.methodOffset();
  QString read;
  void* property_arguments[] = {&read, nullptr};
  EXPECT_EQ(backend.qt_metacall(QMetaObject::ReadProperty, meta.propertyOffset() + properties,
                                property_arguments),
            0);
  EXPECT_EQ(backend.qt_metacall(QMetaObject::WriteProperty, meta.propertyOffset() + properties + 3,
                                property_arguments),
            3);
  void* method_arguments[] = {nullptr};
  EXPECT_EQ(backend.qt_metacall(QMetaObject::InvokeMetaMethod, meta.methodOffset() + methods,
                                method_arguments),
            0);
  QMetaType registered;
  void* register_arguments[] = {&registered, nullptr};
  EXPECT_EQ(backend.qt_metacall(QMetaObject::RegisterMethodArgumentMetaType,
                                meta.methodOffset() + methods + 1, register_arguments),
            1);
}

TEST_F(MetaObjectTest, PropertiesReadAndWriteThroughTheMetaObject) {
  ChatBackend backend;
  const int status = meta.indexOfProperty("status");
  const int volume = meta.indexOfProperty("voice_volume");
  EXPECT_EQ(meta.property(status).read(&backend).toString(),
            QString::fromUtf16(u"Проверяем сервер…"));
  EXPECT_TRUE(meta.property(volume).write(&backend, QVariant::fromValue<std::int32_t>(150)));
  EXPECT_EQ(backend.voice_volume(), 150);
  EXPECT_TRUE(
      QMetaObject::invokeMethod(&backend, "setStatus", Q_ARG(QString, QStringLiteral("x"))));
  EXPECT_EQ(backend.status(), QStringLiteral("x"));
}

// The invokables that only copy or compare a stored value and so run without the guard.
const std::set<std::string> kUnguarded = {
    "message_is_own",        "message_is_pending",     "message_is_failed",
    "message_is_edited",     "message_is_voice",       "message_is_attachment",
    "message_is_call_offer", "message_is_call_event",  "message_created_at_ms",
    "conversation_unread_at", "restore_message_offset", "restore_message_index",
    "draft_save_failed",     "set_app_visible",
};

// The guard labels inside each ChatBackend member defined in the bridge's sources, by member:
// a definition starts at the beginning of a line and runs to the next one.
std::map<std::string, std::vector<std::string>> guard_labels_by_member() {
  std::string sources;
  for (const auto& entry : std::filesystem::directory_iterator(ZB_BRIDGE_SOURCE_DIR)) {
    if (entry.path().extension() != ".cpp") continue;
    std::ifstream file(entry.path());
    std::ostringstream text;
    text << file.rdbuf();
    sources += text.str() + "\n";
  }
  const std::regex definition(R"(\n[^\s/#][^\n]*?ChatBackend::(\w+)\()");
  const std::regex label(R"re(ZB_BACKEND_ENTRY\("(\w+)"\))re");
  std::map<std::string, std::vector<std::string>> labels;
  std::vector<std::pair<std::string, std::size_t>> starts;
  for (auto it = std::sregex_iterator(sources.begin(), sources.end(), definition);
       it != std::sregex_iterator(); ++it) {
    starts.emplace_back((*it)[1].str(), static_cast<std::size_t>(it->position()));
  }
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const std::size_t end = i + 1 < starts.size() ? starts[i + 1].second : sources.size();
    const std::string body = sources.substr(starts[i].second, end - starts[i].second);
    std::vector<std::string>& found = labels[starts[i].first];
    for (auto it = std::sregex_iterator(body.begin(), body.end(), label);
         it != std::sregex_iterator(); ++it) {
      found.push_back((*it)[1].str());
    }
  }
  return labels;
}

TEST_F(MetaObjectTest, EveryInvokableThatCanFailRunsUnderTheGuardOfItsOwnName) {
  const auto labels = guard_labels_by_member();
  for (const InvokableRow& invokable : kInvokables) {
    SCOPED_TRACE(invokable.name);
    const auto found = labels.find(invokable.name);
    ASSERT_NE(found, labels.end()) << "no definition";
    if (kUnguarded.contains(invokable.name)) {
      EXPECT_TRUE(found->second.empty());
    } else {
      EXPECT_EQ(found->second, std::vector<std::string>{invokable.name});
    }
  }
}

}  // namespace
}  // namespace zb::bridge
