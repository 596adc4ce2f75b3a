/*
 * Gathers functions of the net, sync, backend and linking namespaces into one struct of
 * replaceable std::function entries. Code that runs a task calls the entry and not the function,
 * as the sync worker does with `run_sync_loop`, so swapping the entry changes what runs without
 * touching the caller. Each entry takes its type from the function it names, so a changed
 * signature reaches the entry by itself and shows up as a compile error at callers that no longer
 * fit.
 */
#pragma once

// The tasks of the other subsystems that the workers run, by their real functions. The program
// keeps these; a test replaces an entry with a scripted task only where it needs an outcome
// that the test server cannot produce.

#include <functional>
#include <type_traits>

#include "backend/attachments/media_fetch.hpp"
#include "backend/calls/call_signalling.hpp"
#include "backend/conversations/chat_creation.hpp"
#include "backend/delivery/media_delivery.hpp"
#include "backend/delivery/text_delivery.hpp"
#include "backend/linking/account_device_tasks.hpp"
#include "backend/linking/device_link_creation.hpp"
#include "backend/linking/device_revocation.hpp"
#include "backend/linking/link_approval.hpp"
#include "backend/linking/target_link_completion.hpp"
#include "backend/linking/target_link_join.hpp"
#include "backend/linking/target_link_watch.hpp"
#include "zb/net/activation.hpp"
#include "zb/net/reachability.hpp"
#include "zb/sync/sync_startup.hpp"

namespace zb::bridge {

// An entry with the exact signature of `task`.
template <auto task>
using TaskEntry = std::function<std::remove_pointer_t<decltype(task)>>;

// A default-constructed value is fully wired. An entry that is set to an empty std::function
// throws std::bad_function_call when it is called. Default arguments of the real function are lost
// here, so a call through an entry has to pass every argument.
struct NeighbourTasks {
  // The function is named twice: the template argument fixes the entry's type, the initialiser its
  // target. The compiler notices a mismatch between the two only when the signatures do not fit,
  // so change both together. An overloaded name cannot serve as the template argument.
  TaskEntry<& net::probe_server_health> probe_server_health = &net::probe_server_health;
  TaskEntry<& net::fetch_peer_presence> fetch_peer_presence = &net::fetch_peer_presence;
  TaskEntry<& net::activate_with_invitation> activate_with_invitation =
      &net::activate_with_invitation;
  // The sync worker copies this entry into its thread's closure at the start, so a later
  // replacement does not reach a loop that already runs. A scripted coroutine lambda keeps its
  // captures in the entry and not in the coroutine's frame, so the entry has to outlive the
  // coroutine.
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
  // Device linking and the account's devices.
  TaskEntry<& linking::create_device_link> create_device_link = &linking::create_device_link;
  TaskEntry<& linking::run_link_approval> run_link_approval = &linking::run_link_approval;
  TaskEntry<& linking::poll_device_link_status> poll_device_link_status =
      &linking::poll_device_link_status;
  TaskEntry<& linking::delete_device_link> delete_device_link = &linking::delete_device_link;
  TaskEntry<& linking::join_link_as_target> join_link_as_target = &linking::join_link_as_target;
  TaskEntry<& linking::complete_link_as_target> complete_link_as_target =
      &linking::complete_link_as_target;
  TaskEntry<& linking::watch_target_link> watch_target_link = &linking::watch_target_link;
  TaskEntry<& linking::cancel_link_as_target> cancel_link_as_target =
      &linking::cancel_link_as_target;
  TaskEntry<& linking::load_device_list> load_device_list = &linking::load_device_list;
  TaskEntry<& linking::revoke_account_device> revoke_account_device =
      &linking::revoke_account_device;
};

}  // namespace zb::bridge
