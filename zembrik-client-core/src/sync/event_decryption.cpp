#include "zb/sync/event_decryption.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "zb/base/clock.hpp"
#include "zb/crypto/envelope.hpp"
#include "zb/crypto/sealing/call_frame.hpp"
#include "zb/delivery/delivery_roster.hpp"
#include "zb/delivery/peer_trust.hpp"
#include "zb/net/log.hpp"
#include "zb/store/crypto_state.hpp"
#include "zb/store/decryption_batches.hpp"
#include "zb/wire/records/sync.hpp"

namespace zb::sync {
namespace {

namespace asio = boost::asio;
using Senders = std::map<Uuid, device_trust::DeviceBundle>;

struct ConversationBatch {
  std::vector<store::UndecryptedEvent> events;
  Senders senders;
};

// All pending events by conversation (ascending id bytes); within one, the one-to-one events
// by sequence, then the group events by sequence. An event that an earlier pass failed to open
// waits for a message of its sender that opens.
Result<std::map<Uuid, ConversationBatch>> pending_by_conversation(const store::LocalStore& store) {
  auto failed = store::list_failed_decryptions(store);
  if (!failed) return std::unexpected(std::move(failed.error()));
  std::map<Uuid, ConversationBatch> batches;
  for (const std::string_view kind : {wire::kDirectEventKind, wire::kGroupEventKind}) {
    auto listed = store::list_undecrypted_events(store, kind);
    if (!listed) return std::unexpected(std::move(listed.error()));
    for (store::UndecryptedEvent& event : *listed) {
      if (failed->contains(event.client_event_id)) continue;
      batches[event.conversation_id].events.push_back(std::move(event));
    }
  }
  return batches;
}

// What a pass opened, and what it found no key for.
struct Opened {
  std::vector<store::DecryptedMessage> rows;
  std::vector<Uuid> senders;  // of the opened rows, each once
  std::vector<store::FailedDecryption> failures;
};

Result<Senders> verified_senders(const delivery::VerifiedDeliveryRoster& roster) {
  Senders senders;
  for (const wire::DeliveryDevice& device : roster.devices) {
    auto bundle = crypto::decode_sender_delivery_bundle(device);
    if (!bundle) return std::unexpected(std::move(bundle.error()));
    senders.emplace(device.device_id, *bundle);
  }
  return senders;
}

// The Olm envelope addressed to this device: the event's ciphertext, or this device's entry of
// a group envelope bound to the same conversation and event.
Result<Bytes> own_envelope(const store::UndecryptedEvent& event, const Uuid& own_device_id) {
  if (event.event_kind != wire::kGroupEventKind) return event.ciphertext;
  const std::string_view text(reinterpret_cast<const char*>(event.ciphertext.data()),
                              event.ciphertext.size());
  auto group = wire::in_context(wire::read<wire::GroupOlmEnvelope>(text), wire::kDecodeGroupEnvelope);
  if (!group) return std::unexpected(std::move(group.error()));
  if (group->version != 1 || group->conversation_id != event.conversation_id ||
      group->client_event_id != event.client_event_id) {
    return fail(std::string(kGroupEnvelopeMismatch));
  }
  const auto entry = crypto::find_by_device_id(group->entries, own_device_id);
  if (!entry) return fail(std::string(kGroupEnvelopeNoEntry));
  return Bytes(entry->begin(), entry->end());
}

// The sessions with one peer as they stood at a point of the pass, so that a failed attempt
// after it leaves no trace in the state that is saved.
class PeerSessionsCheckpoint {
 public:
  static Result<PeerSessionsCheckpoint> take(const crypto::CryptoState& state, const Uuid& peer,
                                             const crypto::PickleKey& key) {
    PeerSessionsCheckpoint checkpoint(peer);
    if (const auto found = state.sessions.find(peer); found != state.sessions.end()) {
      checkpoint.pickles_.emplace();
      for (const crypto::Session& session : found->second) {
        auto pickle = session.pickle(key);
        if (!pickle) return std::unexpected(std::move(pickle.error()));
        checkpoint.pickles_->push_back(std::move(*pickle));
      }
    }
    return checkpoint;
  }

  Status restore(crypto::CryptoState& state, const crypto::PickleKey& key) const {
    if (!pickles_) {
      state.sessions.erase(peer_);
      return {};
    }
    std::vector<crypto::Session> sessions;
    for (const std::string& pickle : *pickles_) {
      auto session = crypto::Session::unpickle(pickle, key);
      if (!session) return std::unexpected(std::move(session.error()));
      sessions.push_back(std::move(*session));
    }
    state.sessions[peer_] = std::move(sessions);
    return {};
  }

 private:
  explicit PeerSessionsCheckpoint(Uuid peer) : peer_(peer) {}
  Uuid peer_;
  std::optional<std::vector<std::string>> pickles_;  // none: no session with the peer yet
};

Result<store::DecryptedMessage> open_event(crypto::CryptoState& state,
                                           const store::UndecryptedEvent& event,
                                           const device_trust::DeviceBundle& sender) {
  auto envelope = own_envelope(event, state.device_id);
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  auto content = crypto::decrypt_trusted_device_envelope(state, sender, *envelope,
                                                         event.conversation_id, event.client_event_id);
  if (!content) return std::unexpected(std::move(content.error()));
  if (content->body.empty()) return fail("decrypted E2EE content is empty");
  return store::DecryptedMessage{event.client_event_id, std::move(content->content_kind),
                                 std::move(content->body)};
}

void log_left_pending(std::string_view what, const Uuid& id, std::string_view reason) {
  net::log_line(fmt::format("sync: {} {} left pending: {}", what, id.to_string(), reason));
}

// Every roster, fetched and held against its accounts' verified trust chains before the
// encryption-state lock is taken. A conversation whose roster cannot be had keeps all its
// events pending, an event whose sender is not in its roster stays pending too; either can
// heal, and no other conversation waits for them. A sender that the chains do not back is
// not decrypted from: its events stay pending, each logged by id with the refusal.
asio::awaitable<void> fetch_senders(const net::ApiClient& client,
                                    std::map<Uuid, ConversationBatch>& batches) {
  for (auto it = batches.begin(); it != batches.end();) {
    auto& [conversation_id, batch] = *it;
    auto trusted = co_await delivery::fetch_trusted_delivery_roster(client, conversation_id);
    auto senders = trusted ? verified_senders(trusted->roster)
                           : Result<Senders>(std::unexpected(std::move(trusted.error())));
    if (!senders) {
      log_left_pending("conversation", conversation_id, senders.error().outermost_phrase());
      it = batches.erase(it);
      continue;
    }
    std::erase_if(batch.events, [&](const store::UndecryptedEvent& event) {
      if (senders->contains(event.sender_device_id)) return false;
      const auto refused = std::ranges::find(trusted->refusals, std::optional(event.sender_device_id),
                                             &delivery::PeerTrustRefusal::device_id);
      log_left_pending("event", event.client_event_id,
                       refused != trusted->refusals.end() ? refused->error.outermost_phrase()
                                                          : std::string(kSenderNotInRoster));
      return true;
    });
    batch.senders = std::move(*senders);
    ++it;
  }
}

// One sender's sessions since the pass last saved them aside, with the events opened from
// them since, so that an event that fails can be undone without a copy per event: the
// sessions go back to the checkpoint and the events opened since are opened again (Olm opens
// a message alike from the same state), which leaves the state as it was before the failure.
struct SenderProgress {
  PeerSessionsCheckpoint checkpoint;
  std::vector<const store::UndecryptedEvent*> opened_since;
};

// Undoes the failed event's changes to its sender's sessions and starts a new checkpoint.
Status undo_failed_event(crypto::CryptoState& state, SenderProgress& progress,
                         const device_trust::DeviceBundle& sender, const crypto::PickleKey& key) {
  if (auto restored = progress.checkpoint.restore(state, key); !restored) return restored;
  for (const store::UndecryptedEvent* event : progress.opened_since) {
    if (auto again = open_event(state, *event, sender); !again) {
      return std::unexpected(std::move(again.error()).wrap("reopen event after a failed one"));
    }
  }
  auto checkpoint = PeerSessionsCheckpoint::take(state, sender.device_id, key);
  if (!checkpoint) return std::unexpected(std::move(checkpoint.error()));
  progress = {std::move(*checkpoint), {}};
  return {};
}

// Decrypts what it can under the lock; a failed event is logged by id and its changes undone.
Result<Opened> open_all(crypto::CryptoState& state, const std::map<Uuid, ConversationBatch>& batches,
                        const crypto::PickleKey& key) {
  Opened opened;
  const std::int64_t now_ms = now_unix_ms();
  std::map<Uuid, SenderProgress> senders;
  for (const auto& [conversation_id, batch] : batches) {
    for (const store::UndecryptedEvent& event : batch.events) {
      auto progress = senders.find(event.sender_device_id);
      if (progress == senders.end()) {
        auto checkpoint = PeerSessionsCheckpoint::take(state, event.sender_device_id, key);
        if (!checkpoint) return std::unexpected(std::move(checkpoint.error()));
        progress =
            senders.emplace(event.sender_device_id, SenderProgress{std::move(*checkpoint), {}})
                .first;
      }
      const device_trust::DeviceBundle& sender = batch.senders.at(event.sender_device_id);
      auto row = open_event(state, event, sender);
      if (row) {
        opened.rows.push_back(std::move(*row));
        if (std::ranges::find(opened.senders, event.sender_device_id) == opened.senders.end()) {
          opened.senders.push_back(event.sender_device_id);
        }
        progress->second.opened_since.push_back(&event);
        continue;
      }
      // The fixed phrase only: the causes beneath it may quote what a reader found in
      // decrypted bytes.
      const std::string phrase = row.error().outermost_phrase();
      net::log_line(fmt::format("sync: event {} left undecrypted: {}",
                                event.client_event_id.to_string(), phrase));
      opened.failures.push_back({event.client_event_id, event.sender_device_id, phrase, now_ms});
      if (auto undone = undo_failed_event(state, progress->second, sender, key); !undone) {
        return std::unexpected(std::move(undone.error()));
      }
    }
  }
  return opened;
}

// Failed events of the senders just opened get another try; this pass's failures wait.
Status settle_failures(const store::LocalStore& store, const Opened& opened) {
  if (auto retried = store::retry_failed_decryptions_from(store, opened.senders); !retried) {
    return retried;
  }
  return store::record_failed_decryptions(store, opened.failures);
}

}  // namespace

asio::awaitable<Result<std::uint64_t>> decrypt_pending_events(const net::ApiClient& client) {
  const store::LocalStore store{client.db_path};
  auto batches = pending_by_conversation(store);
  if (!batches) co_return std::unexpected(std::move(batches.error()));
  if (batches->empty()) co_return 0;
  co_await fetch_senders(client, *batches);
  if (batches->empty()) co_return 0;
  auto key = crypto::PickleKey::from_bytes(client.pickle_key);
  if (!key) co_return std::unexpected(std::move(key.error()));

  auto guard = store::load_crypto_state(store, *key);
  if (!guard) co_return std::unexpected(std::move(guard.error()));
  auto opened = open_all(guard->state(), *batches, *key);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  if (!opened->rows.empty()) {
    auto snapshot = guard->encode();
    if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
    if (auto saved = store::save_decryption_batch(store, guard->lock(), opened->rows, *snapshot);
        !saved) {
      co_return std::unexpected(std::move(saved.error()));
    }
  }
  if (auto settled = settle_failures(store, *opened); !settled) {
    co_return std::unexpected(std::move(settled.error()));
  }
  co_return opened->rows.size();
}

}  // namespace zb::sync
