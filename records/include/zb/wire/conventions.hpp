/*
 * Defines closed sets of wire texts as enum classes and gives each an EnumTexts table. Having that
 * table is what makes a type a WireEnum, so the enumeration codec can read and write it as a
 * record member. The tables are searched from the top in both directions, and their order is also
 * the order of the accepted texts in failure messages.
 */
#pragma once

// The enumerations shared by several records.

#include <array>
#include <string_view>
#include <utility>

#include "zb/wire/enumeration.hpp"

namespace zb::wire {

// An account device's state. "pending_key_setup" is an older name of incomplete: it is read,
// never written.
enum class DeviceState { active, incomplete, security_blocked, revoked };

enum class LinkState { pending, claimed, approved, key_setup, consumed, cancelled, expired };

enum class ConversationKind { direct, group };

enum class CallControlAction { answer, reject, hangup };

template <>
struct EnumTexts<DeviceState> {
  static constexpr std::string_view name = "DeviceState";
  // Five texts for four values: two of them read as incomplete, and the first match is the one
  // written, so "incomplete" must stay above "pending_key_setup".
  static constexpr std::array<std::pair<std::string_view, DeviceState>, 5> texts{{
      {"active", DeviceState::active},
      {"incomplete", DeviceState::incomplete},
      {"pending_key_setup", DeviceState::incomplete},
      {"security_blocked", DeviceState::security_blocked},
      {"revoked", DeviceState::revoked},
  }};
};

template <>
struct EnumTexts<LinkState> {
  static constexpr std::string_view name = "LinkState";
  // The size must match the number of pairs: a larger one would add an empty text that maps to
  // pending.
  static constexpr std::array<std::pair<std::string_view, LinkState>, 7> texts{{
      {"pending", LinkState::pending},
      {"claimed", LinkState::claimed},
      {"approved", LinkState::approved},
      {"key_setup", LinkState::key_setup},
      {"consumed", LinkState::consumed},
      {"cancelled", LinkState::cancelled},
      {"expired", LinkState::expired},
  }};
};

template <>
struct EnumTexts<ConversationKind> {
  static constexpr std::string_view name = "ConversationKind";
  static constexpr std::array<std::pair<std::string_view, ConversationKind>, 2> texts{{
      {"direct", ConversationKind::direct},
      {"group", ConversationKind::group},
  }};
};

template <>
struct EnumTexts<CallControlAction> {
  static constexpr std::string_view name = "CallControlAction";
  static constexpr std::array<std::pair<std::string_view, CallControlAction>, 3> texts{{
      {"answer", CallControlAction::answer},
      {"reject", CallControlAction::reject},
      {"hangup", CallControlAction::hangup},
  }};
};

}  // namespace zb::wire
