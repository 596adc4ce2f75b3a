// The program's build of the module: its definition file and resource trees hold exactly what
// the module is made of, the definition lines in their order, and its files load with the real
// ChatBackend behind them.

#include <gtest/gtest.h>

#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtQml/QQmlExtensionPlugin>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bridge/bridge_test_support.hpp"
#include "bridge/chat_backend.hpp"
#include "bridge/network_guard.hpp"

Q_IMPORT_QML_PLUGIN(Zembrik_Spike_plugin)

namespace zb::test {
namespace {

const QString kModuleFolder = QStringLiteral(":/qt/qml/Zembrik/Spike/");

// The lines of the module definition file that the program's start-up relies on, in their
// order: the module, its plug-in and type information, the module it depends on, the resource
// folder, and the types it names.
const std::vector<std::string> kDefinitionLines = {
    "module Zembrik.Spike",
    "optional plugin Zembrik_Spike",
    "classname Zembrik_Spike_plugin",
    "typeinfo plugin.qmltypes",
    "depends QtQuick",
    "prefer :/qt/qml/Zembrik/Spike/",
    "Main 1.0 qml/Main.qml",
    "MotionPolicy 1.0 qml/MotionPolicy.qml",
    "MessageDelegate 1.0 qml/chat/MessageDelegate.qml",
    "MessageMetadata 1.0 qml/chat/MessageMetadata.qml",
    "VoiceNote 1.0 qml/chat/VoiceNote.qml",
    "MediaAttachment 1.0 qml/chat/MediaAttachment.qml",
    "FileAttachment 1.0 qml/chat/FileAttachment.qml",
    "CallEvent 1.0 qml/chat/CallEvent.qml",
    "SettingsPanel 1.0 qml/settings/SettingsPanel.qml",
};
// The one line Qt 6.4 adds, right after the first.
const std::string kLinkTargetLine = "linktarget Zembrik_Spike";

// The module's further documents, in the definition file's order after the lines above: the
// shared controls and the screens' own parts, each a type named by its file.
const std::vector<std::string> kFurtherDocuments = {
    "qml/controls/AccessibleMouseArea.qml",
    "qml/controls/InitialAvatar.qml",
    "qml/controls/WindowLayer.qml",
    "qml/controls/StyledField.qml",
    "qml/controls/PrimaryButton.qml",
    "qml/controls/FlatButton.qml",
    "qml/controls/PlainButton.qml",
    "qml/controls/MenuEntry.qml",
    "qml/controls/PopupName.qml",
    "qml/controls/DialogFocus.qml",
    "qml/controls/FocusMemory.qml",
    "qml/controls/LazyContent.qml",
    "qml/call/CallOverlay.qml",
    "qml/call/CallControls.qml",
    "qml/call/CallButton.qml",
    "qml/call/CallTimers.qml",
    "qml/devices/DevicesPopup.qml",
    "qml/devices/DeviceRow.qml",
    "qml/devices/LinkSection.qml",
    "qml/devices/LinkWords.qml",
    "qml/chatpane/Composer.qml",
    "qml/chatpane/ActionButton.qml",
    "qml/chatpane/RecordingRow.qml",
    "qml/chatpane/CallBanner.qml",
    "qml/chatpane/EncryptionBanner.qml",
    "qml/onboarding/OnboardingScreen.qml",
    "qml/chat/MessageActionMenu.qml",
    "qml/chat/DeleteMessagePopup.qml",
    "qml/chat/EditMessagePopup.qml",
    "qml/chatpane/MessageList.qml",
    "qml/sidebar/ConversationList.qml",
    "qml/sidebar/SidebarFooter.qml",
    "qml/settings/SettingsPage.qml",
    "qml/settings/SettingsPageTitle.qml",
    "qml/settings/SettingsSectionTitle.qml",
    "qml/settings/SettingsCard.qml",
    "qml/settings/SettingSwitch.qml",
    "qml/settings/SettingsChoiceButton.qml",
    "qml/settings/ProfilePage.qml",
    "qml/settings/NotificationsPage.qml",
    "qml/settings/PrivacyPage.qml",
    "qml/settings/ChatAppearancePage.qml",
    "qml/settings/StoragePage.qml",
    "qml/settings/DevicesPage.qml",
    "qml/settings/AboutPage.qml",
    "qml/settings/ProfileEditor.qml",
    "qml/chat/MediaViewer.qml",
    "qml/settings/SettingsPopup.qml",
    "qml/sidebar/AppMenu.qml",
    "qml/chatpane/ChatMenu.qml",
    "qml/chatpane/RenameDialog.qml",
    "qml/chatpane/SafetyCodePopup.qml",
    "qml/sidebar/Sidebar.qml",
    "qml/chatpane/ChatPane.qml",
    "qml/chatpane/ChatHeader.qml",
    "qml/chatpane/HeaderButton.qml",
    "qml/chatpane/MessageSearchBar.qml",
    "qml/newchat/NewChatLayer.qml",
    "qml/newchat/NewChatCard.qml",
    "qml/newchat/GroupContactRow.qml",
    "qml/services/VoicePlayback.qml",
    "qml/chatpane/ComposerDrafts.qml",
    "qml/chat/DayChip.qml",
    "qml/chat/SendFailureTip.qml",
    "qml/chat/ReplyQuote.qml",
    "qml/chat/TranscribedVoiceNote.qml",
    "qml/chat/BubbleActionArea.qml",
    "qml/chat/BubbleActionButton.qml",
};
// The module's further script, which the window imports by its path.
const std::string kFurtherScript = "qml/services/SaveName.js";

// The paths of the module's two resource trees under its folder that the program's start-up
// relies on: the scripts and images, then the definition file and the documents it names.
const std::vector<std::string> kResourcePaths = {
    "qml/chat/TimelineModel.js",
    "qml/chat/ChatGrouping.js",
    "qml/chat/ConversationDrafts.js",
    "qml/chat/RowReaders.js",
    "qml/chat/BodyText.js",
    "qml/chat/CallTexts.js",
    "assets/generated/app-icon-256.png",
    "assets/icons/bookmark.svg",
    "assets/icons/copy.svg",
    "assets/icons/menu.svg",
    "assets/icons/mic-primary.svg",
    "assets/icons/mic.svg",
    "assets/icons/more-vertical.svg",
    "assets/icons/phone.svg",
    "assets/icons/plus.svg",
    "assets/icons/search.svg",
    "assets/icons/send.svg",
    "assets/icons/settings.svg",
    "assets/icons/shield-check.svg",
    "assets/icons/volume-x.svg",
    "assets/icons/x.svg",
    "qmldir",
    "qml/Main.qml",
    "qml/MotionPolicy.qml",
    "qml/chat/MessageDelegate.qml",
    "qml/chat/MessageMetadata.qml",
    "qml/chat/VoiceNote.qml",
    "qml/chat/MediaAttachment.qml",
    "qml/chat/FileAttachment.qml",
    "qml/chat/CallEvent.qml",
    "qml/settings/SettingsPanel.qml",
};

// The definition line of a further document: its file's name as the type, version 1.0.
std::string definition_line(const std::string& path) {
  const std::size_t name = path.rfind('/') + 1;
  return path.substr(name, path.size() - name - 4) + " 1.0 " + path;
}

std::vector<std::string> qmldir_lines() {
  QFile file(kModuleFolder + QStringLiteral("qmldir"));
  EXPECT_TRUE(file.open(QIODevice::ReadOnly));
  std::vector<std::string> lines;
  for (const QByteArray& line : file.readAll().split('\n')) {
    if (!line.trimmed().isEmpty()) lines.push_back(line.trimmed().toStdString());
  }
  return lines;
}

std::vector<std::string> sorted(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::vector<std::string> resource_paths() {
  std::vector<std::string> paths;
  QDirIterator files(kModuleFolder, QDir::Files, QDirIterator::Subdirectories);
  while (files.hasNext()) paths.push_back(files.next().mid(kModuleFolder.size()).toStdString());
  return sorted(std::move(paths));
}

TEST(ProgramModule, TheDefinitionFileHoldsTheModulesLinesInOrderAndNothingElse) {
  std::vector<std::string> expected = kDefinitionLines;
  expected.insert(expected.begin() + 1, kLinkTargetLine);
  for (const std::string& path : kFurtherDocuments) expected.push_back(definition_line(path));
  EXPECT_EQ(qmldir_lines(), expected);
}

TEST(ProgramModule, TheResourceTreesHoldTheModulesFilesAndNothingElse) {
  std::vector<std::string> expected = kResourcePaths;
  expected.insert(expected.end(), kFurtherDocuments.begin(), kFurtherDocuments.end());
  expected.push_back(kFurtherScript);
  EXPECT_EQ(resource_paths(), sorted(std::move(expected)));
}

class ProgramModuleEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    install_backend_environment(test_environment(std::make_shared<MemoryCredentialStore>()));
    bridge::set_up_engine(engine_);
  }
  std::unique_ptr<QObject> create(const QByteArray& document) {
    QQmlComponent component(&engine_);
    component.setData(document, QUrl());
    std::unique_ptr<QObject> object(component.create());
    EXPECT_TRUE(object) << component.errorString().toStdString();
    return object;
  }
  QQmlEngine engine_;
};

TEST_F(ProgramModuleEngine, TheInlineDocumentCreatesTheRealBackend) {
  const auto object = create("import Zembrik.Spike 1.0; ChatBackend {}");
  EXPECT_NE(qobject_cast<ChatBackend*>(object.get()), nullptr);
}

// What a document needs set to be created by its type name: a window is kept hidden, the motion
// policy, a message row, the shared controls and the settings panel are given their required
// inputs.
std::string creation_body(const std::string& type) {
  if (type == "MotionPolicy") return "reduced: false";
  // The settings panel makes its face at once, every page bound to the properties of a hidden
  // window's backend.
  const std::string window_backend = "property var window: Main { visible: false }\n";
  if (type == "SettingsPanel") return window_backend + "backend: window.chatBackend";
  if (type == "MessageDelegate") return "index: 0; contentStamp: \"\"; style: BubbleStyle {}";
  // The parts a message row makes on demand take the row's style and values.
  if (type == "DayChip") return "label: \"label\"; style: BubbleStyle {}";
  if (type == "ReplyQuote") return "excerpt: \"excerpt\"; style: BubbleStyle {}";
  if (type == "SendFailureTip") return "shown: false; message: \"message\"";
  if (type == "BubbleActionArea") return "accessibleName: \"name\"";
  if (type == "BubbleActionButton") return "style: BubbleStyle {}";
  if (type == "TranscribedVoiceNote") {
    return "bubbleWidth: 360; backend: null; messageIndex: 0; contentStamp: \"\"; playing: false; "
           "progress: 0; playbackSpeed: 1; durationLabel: \"\"; transcript: \"\"; "
           "style: BubbleStyle {}";
  }
  // The shared controls: their required texts, and the window whose palette they take.
  if (type == "AccessibleMouseArea") return "accessibleName: \"name\"";
  if (type == "InitialAvatar") return "initials: \"AB\"";
  const std::string shell = "shell: Main { visible: false }";
  if (type == "StyledField" || type == "PrimaryButton" || type == "FlatButton") return shell;
  if (type == "MenuEntry") return shell + "\nareaName: \"entry\"; label: \"label\"";
  // A popup's name binds to the popup's own item, which a plain object has none of.
  if (type == "PopupName") return "popup: ({}); name: \"name\"";
  if (type == "DialogFocus") return shell + "\npopup: null";
  if (type == "FocusMemory") return "window: Main { visible: false }";
  // The call screens belong to a window and read its motion policy.
  const std::string call_window =
      "window: Main { visible: false }\nmotion: MotionPolicy { reduced: false }\n";
  if (type == "CallTimers") return "window: Main { visible: false }";
  if (type == "CallOverlay" || type == "CallControls") return call_window + "visible: false";
  if (type == "CallButton") {
    return call_window +
           "visible: false; faceName: \"face\"; areaName: \"area\"; faceColor: \"#293847\"; "
           "icon: \"mic.svg\"; label: \"label\"; accessibleName: \"name\"; hoverScale: 1";
  }
  // The devices popup's parts read the window they are shown in and its backend.
  const std::string in_window = "shell: Main { visible: false }\n backend: shell.chatBackend";
  if (type == "DevicesPopup" || type == "LinkSection") return in_window;
  if (type == "DeviceRow") return "index: 0; " + in_window;
  if (type == "LinkWords") return shell + "\ntext: \"a-b-c-d / e-f-g-h\"";
  // The chat pane's composer and banners, likewise; the composer's parts move with its motion.
  if (type == "RecordingRow" || type == "CallBanner" || type == "EncryptionBanner") {
    return in_window;
  }
  const std::string in_motion = in_window + "\n motion: MotionPolicy { reduced: false }";
  if (type == "Composer") return in_motion;
  if (type == "ActionButton") return in_motion + "\n hasText: false";
  if (type == "OnboardingScreen" || type == "DeleteMessagePopup" ||
      type == "EditMessagePopup") {
    return in_window;
  }
  if (type == "MessageActionMenu") {
    return in_window + "\n editPopup: null; deletePopup: null";
  }
  if (type == "MessageList") return in_motion;
  // The window's own popups and dialogs, the menus and dialogs that move with the motion policy.
  if (type == "MediaViewer" || type == "SettingsPopup" || type == "SafetyCodePopup") {
    return in_window;
  }
  if (type == "AppMenu") return shell;
  if (type == "ChatMenu" || type == "RenameDialog") return in_motion;
  // The sidebar's list and footer read the window and its backend too.
  if (type == "SidebarFooter") return in_window;
  if (type == "ConversationList") return in_window + "\nmotion: MotionPolicy { reduced: false }";
  // The settings' pages and their parts show the texts and palette of a panel, hidden so that
  // it makes no face of its own; the pages and the editor read the window's backend too.
  const std::string in_panel =
      window_backend + "panel: SettingsPanel { visible: false; backend: window.chatBackend }";
  if (type == "SettingsPageTitle" || type == "SettingsSectionTitle" || type == "SettingsCard" ||
      type == "SettingSwitch" || type == "DevicesPage" || type == "AboutPage") {
    return in_panel;
  }
  if (type == "SettingsPage") return in_panel + "\nkey: \"profile\"";
  if (type == "ProfilePage" || type == "NotificationsPage" || type == "PrivacyPage" ||
      type == "ChatAppearancePage" || type == "StoragePage" || type == "ProfileEditor") {
    return in_panel + "\nbackend: window.chatBackend";
  }
  if (type == "SettingsChoiceButton") return "on: false";
  if (type == "Sidebar" || type == "MessageSearchBar" || type == "NewChatLayer") return in_motion;
  // The chat pane and its header, which read the window's timeline and palette.
  if (type == "ChatPane") return in_motion + "\n model: shell.messageRows";
  if (type == "ChatHeader") return in_window;
  if (type == "HeaderButton") {
    return shell + "\nareaName: \"area\"; accessibleName: \"name\"; icon: \"x.svg\"; iconSize: 16";
  }
  // The new chat dialog's card and rows take the layer that holds the dialog's state.
  const std::string in_new_chat =
      "id: part\n" + in_motion +
      "\n dialog: NewChatLayer { shell: part.shell; backend: part.backend; motion: part.motion }";
  if (type == "NewChatCard") return in_new_chat;
  if (type == "GroupContactRow") {
    return in_new_chat + "\n index: 0; title: \"title\"; subtitle: \"\"; selected: false";
  }
  if (type == "VoicePlayback") return "backend: ({ voice_volume: 100 })";
  // The drafts keep the text area of the window's own composer.
  if (type == "ComposerDrafts") return in_window + "\n textArea: shell.composer";
  // Content made on its first showing, which a hidden one never has.
  if (type == "LazyContent") return "visible: false; content: null";
  return "visible: false";
}

TEST_F(ProgramModuleEngine, EveryDocumentLoadsByAddressAndByTypeName) {
  for (const std::string& line : qmldir_lines()) {
    const auto space = line.find(" 1.0 ");
    if (space == std::string::npos) continue;
    const std::string type = line.substr(0, space);
    const std::string path = line.substr(space + 5);
    SCOPED_TRACE(type);
    QQmlComponent by_address(&engine_, QUrl(QStringLiteral("qrc:/qt/qml/Zembrik/Spike/") +
                                            QString::fromStdString(path)));
    EXPECT_TRUE(by_address.isReady()) << by_address.errorString().toStdString();
    const auto by_name =
        create(QByteArray("import Zembrik.Spike\n") + type.c_str() + " { " +
               creation_body(type).c_str() + " }");
    ASSERT_TRUE(by_name);
    // The window's backend checks the server on a worker; its answer is awaited, so that no
    // worker outlives the test.
    if (auto* backend = by_name->findChild<ChatBackend*>()) {
      const QString checking = backend->status();
      EXPECT_TRUE(spin_until([&] { return backend->status() != checking; }));
    }
  }
}

}  // namespace
}  // namespace zb::test
