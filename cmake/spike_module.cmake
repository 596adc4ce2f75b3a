# The QML module Zembrik.Spike, built twice from one file list: the program's build, whose
# backing library holds the real ChatBackend, and the interface tests' build, whose backing
# library holds the backend double registered under the same name. Each executable links one of
# them and imports it with Q_IMPORT_QML_PLUGIN(Zembrik_Spike_plugin).

# The module's documents from the repository root, in the order of the module definition file;
# each one's resource path is its path from the root. The program's start-up names the first
# ones; the shared controls and the screens' own documents follow them. These stay public types:
# the control tests, the module's own check and a benchmark create them by name, and Qt 6.4
# writes an internal type's public line all the same, beside its "internal" one.
set(ZB_SPIKE_QML_FILES
  qml/Main.qml
  qml/MotionPolicy.qml
  qml/chat/MessageDelegate.qml
  qml/chat/MessageMetadata.qml
  qml/chat/VoiceNote.qml
  qml/chat/MediaAttachment.qml
  qml/chat/FileAttachment.qml
  qml/chat/CallEvent.qml
  qml/settings/SettingsPanel.qml
  qml/controls/AccessibleMouseArea.qml
  qml/controls/InitialAvatar.qml
  qml/controls/WindowLayer.qml
  qml/controls/StyledField.qml
  qml/controls/PrimaryButton.qml
  qml/controls/FlatButton.qml
  qml/controls/PlainButton.qml
  qml/controls/MenuEntry.qml
  qml/controls/PopupName.qml
  qml/controls/DialogFocus.qml
  qml/controls/FocusMemory.qml
  qml/controls/LazyContent.qml
  qml/call/CallOverlay.qml
  qml/call/CallControls.qml
  qml/call/CallButton.qml
  qml/call/CallTimers.qml
  qml/devices/DevicesPopup.qml
  qml/devices/DeviceRow.qml
  qml/devices/LinkSection.qml
  qml/devices/LinkWords.qml
  qml/chatpane/Composer.qml
  qml/chatpane/ActionButton.qml
  qml/chatpane/RecordingRow.qml
  qml/chatpane/CallBanner.qml
  qml/chatpane/EncryptionBanner.qml
  qml/onboarding/OnboardingScreen.qml
  qml/chat/MessageActionMenu.qml
  qml/chat/DeleteMessagePopup.qml
  qml/chat/EditMessagePopup.qml
  qml/chatpane/MessageList.qml
  qml/sidebar/ConversationList.qml
  qml/sidebar/SidebarFooter.qml
  qml/settings/SettingsPage.qml
  qml/settings/SettingsPageTitle.qml
  qml/settings/SettingsSectionTitle.qml
  qml/settings/SettingsCard.qml
  qml/settings/SettingSwitch.qml
  qml/settings/SettingsChoiceButton.qml
  qml/settings/ProfilePage.qml
  qml/settings/NotificationsPage.qml
  qml/settings/PrivacyPage.qml
  qml/settings/ChatAppearancePage.qml
  qml/settings/StoragePage.qml
  qml/settings/DevicesPage.qml
  qml/settings/AboutPage.qml
  qml/settings/ProfileEditor.qml
  qml/chat/MediaViewer.qml
  qml/settings/SettingsPopup.qml
  qml/sidebar/AppMenu.qml
  qml/chatpane/ChatMenu.qml
  qml/chatpane/RenameDialog.qml
  qml/chatpane/SafetyCodePopup.qml
  qml/sidebar/Sidebar.qml
  qml/chatpane/ChatPane.qml
  qml/chatpane/ChatHeader.qml
  qml/chatpane/HeaderButton.qml
  qml/chatpane/MessageSearchBar.qml
  qml/newchat/NewChatLayer.qml
  qml/newchat/NewChatCard.qml
  qml/newchat/GroupContactRow.qml
  qml/services/VoicePlayback.qml
  qml/chatpane/ComposerDrafts.qml
  qml/chat/DayChip.qml
  qml/chat/SendFailureTip.qml
  qml/chat/ReplyQuote.qml
  qml/chat/TranscribedVoiceNote.qml
  qml/chat/BubbleActionArea.qml
  qml/chat/BubbleActionButton.qml
)
# The module's script libraries, which its documents import by their relative paths; they
# name no type of the module.
set(ZB_SPIKE_SCRIPTS
  qml/chat/ChatGrouping.js
  qml/chat/TimelineModel.js
  qml/chat/RowReaders.js
  qml/chat/BodyText.js
  qml/chat/CallTexts.js
  qml/services/SaveName.js
  qml/chat/ConversationDrafts.js
)
# The module's images from the repository root.
set(ZB_SPIKE_RESOURCES
  assets/icons/bookmark.svg
  assets/icons/copy.svg
  assets/icons/menu.svg
  assets/icons/mic-primary.svg
  assets/icons/mic.svg
  assets/icons/more-vertical.svg
  assets/icons/phone.svg
  assets/icons/plus.svg
  assets/icons/search.svg
  assets/icons/send.svg
  assets/icons/settings.svg
  assets/icons/shield-check.svg
  assets/icons/volume-x.svg
  assets/icons/x.svg
)
# The window's C++ helpers, in both builds beside their backend.
set(ZB_SPIKE_SOURCES
  client/qt-spike/src/shell/system_color_scheme.cpp
  client/qt-spike/src/shell/system_color_scheme.hpp
  client/qt-spike/src/chat/rounded_frame.cpp
  client/qt-spike/src/chat/rounded_frame.hpp
  client/qt-spike/src/chat/voice_waveform.cpp
  client/qt-spike/src/chat/voice_waveform.hpp
  client/qt-spike/src/chat/bubble_style.hpp
  client/qt-spike/src/chat/message_row_reader.cpp
  client/qt-spike/src/chat/message_row_reader.hpp
  client/qt-spike/src/chat/message_row_source.hpp
  client/qt-spike/src/chat/link_opener.cpp
  client/qt-spike/src/chat/link_opener.hpp
  client/qt-spike/src/shell/build_info.cpp
  client/qt-spike/src/shell/build_info.hpp
  client/qt-spike/src/shell/qt_translations.cpp
  client/qt-spike/src/shell/qt_translations.hpp
)
# The website that the about page opens; empty for the built-in default server origin.
set(ZB_WEBSITE "" CACHE STRING "Website the about page opens (empty: ZB_DEFAULT_SERVER_ORIGIN)")

# zb_add_spike_module(BACKING PLUGIN_TARGET name OUTPUT_DIRECTORY dir) makes BACKING, a static
# library of the calling folder holding the module's C++ types, the backing target of one build.
function(zb_add_spike_module backing)
  cmake_parse_arguments(ARG "" "PLUGIN_TARGET;OUTPUT_DIRECTORY" "" ${ARGN})
  find_package(Qt6 6.4 REQUIRED COMPONENTS Core DBus Gui Qml Quick)
  set(qml_files "")
  set(resources "")
  foreach(file IN LISTS ZB_SPIKE_QML_FILES)
    list(APPEND qml_files ${PROJECT_SOURCE_DIR}/${file})
    set_source_files_properties(${PROJECT_SOURCE_DIR}/${file} PROPERTIES QT_RESOURCE_ALIAS ${file})
  endforeach()
  foreach(file IN LISTS ZB_SPIKE_SCRIPTS ZB_SPIKE_RESOURCES)
    list(APPEND resources ${PROJECT_SOURCE_DIR}/${file})
    set_source_files_properties(${PROJECT_SOURCE_DIR}/${file} PROPERTIES QT_RESOURCE_ALIAS ${file})
  endforeach()

  foreach(file IN LISTS ZB_SPIKE_SOURCES)
    target_sources(${backing} PRIVATE ${PROJECT_SOURCE_DIR}/${file})
  endforeach()
  # The type registration includes the helpers' headers by their bare names.
  target_include_directories(${backing} PRIVATE ${PROJECT_SOURCE_DIR}/client/qt-spike/src/shell
    PUBLIC ${PROJECT_SOURCE_DIR}/client/qt-spike/src)
  target_link_libraries(${backing} PUBLIC Qt6::DBus Qt6::Gui)
  # The message bubble's painted frame and the voice note's painted waveform.
  target_include_directories(${backing} PRIVATE ${PROJECT_SOURCE_DIR}/client/qt-spike/src/chat)
  target_link_libraries(${backing} PUBLIC Qt6::Quick)
  # The build's version and website.
  set(website "${ZB_WEBSITE}")
  if(website STREQUAL "")
    set(website "${ZB_DEFAULT_SERVER_ORIGIN}")
  endif()
  target_compile_definitions(${backing} PRIVATE ZB_WEBSITE="${website}")
  target_link_libraries(${backing} PRIVATE zb_base)
  # The opener of message links, on the link check's parse.
  target_link_libraries(${backing} PRIVATE zb_text)

  # The program's icon, rendered from its drawing at build time straight into the module's
  # folder. Qt copies every other resource there, the first time while the build is configured,
  # when a rendered icon elsewhere would not exist yet.
  set(drawing ${PROJECT_SOURCE_DIR}/assets/app-icon.svg)
  set(icon ${ARG_OUTPUT_DIRECTORY}/assets/generated/app-icon-256.png)
  add_custom_command(OUTPUT ${icon}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ARG_OUTPUT_DIRECTORY}/assets/generated
    COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen
      $<TARGET_FILE:zembrik-render-icon> ${drawing} 256 ${icon}
    DEPENDS zembrik-render-icon ${drawing}
    COMMENT "Rendering the program icon")
  set_source_files_properties(${icon} PROPERTIES QT_RESOURCE_ALIAS assets/generated/app-icon-256.png)
  list(APPEND resources ${icon})

  qt_add_qml_module(${backing}
    URI Zembrik.Spike
    VERSION 1.0
    PLUGIN_TARGET ${ARG_PLUGIN_TARGET}
    CLASS_NAME Zembrik_Spike_plugin
    TYPEINFO plugin.qmltypes
    # The module's C++ items derive from QtQuick's, which the QML compiler must know to compile
    # the bindings of the documents that use them.
    DEPENDENCIES QtQuick
    RESOURCE_PREFIX /qt/qml
    OUTPUT_DIRECTORY ${ARG_OUTPUT_DIRECTORY}
    QML_FILES ${qml_files}
    RESOURCES ${resources}
  )
endfunction()
