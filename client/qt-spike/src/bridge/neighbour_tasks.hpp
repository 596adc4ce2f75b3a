#pragma once

// The tasks of the other subsystems that the workers run, by their real functions. The program
// keeps these; a test replaces an entry with a scripted task only where it needs an outcome
// that the test server cannot produce.

#include <functional>
#include <type_traits>

#include "backend/call_signalling.hpp"
#include "backend/chat_creation.hpp"
#include "backend/media_delivery.hpp"
#include "backend/media_fetch.hpp"
#include "backend/text_delivery.hpp"
#include "zb/net/activation.hpp"
#include "zb/net/reachability.hpp"
#include "zb/sync/sync_startup.hpp"

namespace zb::bridge {

// An entry with the exact signature of `task`.
template <auto task>
using TaskEntry = std::function<std::remove_pointer_t<decltype(task)>>;

struct NeighbourTasks {
  TaskEntry<& net::probe_server_health> probe_server_health = &net::probe_server_health;
  TaskEntry<& net::fetch_peer_presence> fetch_peer_presence = &net::fetch_peer_presence;
  TaskEntry<& net::activate_with_invitation> activate_with_invitation =
      &net::activate_with_invitation;
  TaskEntry<& sync::run_sync_loop> run_sync_loop = &sync::run_sync_loop;
  TaskEntry<& backend::deliver_text_change> deliver_text_change = &backend::deliver_text_change;
  TaskEntry<& backend::deliver_media> deliver_media = &backend::deliver_media;
  TaskEntry<& backend::fetch_attachment_for_viewing> fetch_attachment_for_viewing =
      &backend::fetch_attachment_for_viewing;
  TaskEntry<& backend::fetch_attachment_to_file> fetch_attachment_to_file =
      &backend::fetch_attachment_to_file;
  TaskEntry<& backend::fetch_voice_note_for_playback> fetch_voice_note_for_playback =
      &backend::fetch_voice_note_for_playback;
  TaskEntry<& backend::create_direct_chat> create_direct_chat = &backend::create_direct_chat;
  TaskEntry<& backend::create_group_chat> create_group_chat = &backend::create_group_chat;
  TaskEntry<& backend::start_call_session> start_call_session = &backend::start_call_session;
  TaskEntry<& backend::answer_call_session> answer_call_session = &backend::answer_call_session;
  TaskEntry<& backend::send_call_control> send_call_control = &backend::send_call_control;
};

}  // namespace zb::bridge
