#pragma once

// The real backend behind the interface tests: one devserver per test program, and per test a
// fresh data folder with the file credential double in it, seeded through the store's own API
// with what the start-up restore reads. Exposed to QML as `fixture`; every call returns an
// error text, empty on success, which the test fails on.

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariantList>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/e2e_accounts.hpp"
#include "support/devserver_process.hpp"
#include "support/temp_dir.hpp"
#include "zb/store/sync_ingest.hpp"

namespace zb::test {

class BackendFixture : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  ~BackendFixture() override;

  // Starts the devserver with its test hooks and installs the backend environment on its
  // origin; before any backend exists.
  Status start();

  // A new empty data folder (LOCALAPPDATA) with its own credential file; the previous one goes.
  Q_INVOKABLE QString fresh_data_folder();
  // An account with an activated device and published keys whose store and credentials are
  // those of the data folder, so a backend created now restores its session.
  Q_INVOKABLE QString seed_account(const QString& display_name);
  // A direct conversation with a peer device and `messages` stored messages, newest last.
  // The rows below go into the conversation seeded last.
  Q_INVOKABLE QString seed_conversation(const QString& title, int messages);
  // A group `title` of this device and one device per name of `members`; a member with a name
  // also has a direct chat of that title, one with an empty name has none. The rows below go
  // into the group, from its first member.
  Q_INVOKABLE QString seed_group(const QString& title, const QStringList& members);
  // The device ID of the seeded group's member `index` (from 0), or "".
  Q_INVOKABLE QString member_id(int index) const;
  // A message of member `index` of the seeded group, as seed_received stores the peer's.
  Q_INVOKABLE QString seed_received_from(int index, const QString& kind, const QString& content);
  // A message of the peer as the sync loop stores it: the cached event and its plaintext
  // (`content` is the decrypted content, JSON for the kinds that carry a record).
  Q_INVOKABLE QString seed_received(const QString& kind, const QString& content);
  // `count` received texts "Сообщение 1" and on, stored in one sync page and one transaction,
  // for histories too long to seed a message at a time. With `long_every`, each event whose
  // place in the seeded history is a multiple of it is a text of 4096 bytes in three
  // paragraphs instead.
  Q_INVOKABLE QString seed_received_texts(int count, int long_every = 0);
  // A received attachment record of a file of `size` bytes with its thumbnail (`thumbnail_mime`
  // and the base64 text `thumbnail_data`; none when the type is empty).
  Q_INVOKABLE QString seed_received_attachment(const QString& file_name, const QString& mime,
                                               double size, const QString& thumbnail_mime,
                                               const QString& thumbnail_data);
  // A received voice note record of `duration_ms` with its waveform.
  Q_INVOKABLE QString seed_received_voice(double duration_ms, const QVariantList& waveform);
  // The event id of the row seeded last, for replies and edits that name it.
  Q_INVOKABLE QString last_seeded_id() const;
  // The transcript of the voice note seeded last, as a finished transcription stores it.
  Q_INVOKABLE QString seed_transcript(const QString& text);
  // Puts the bytes of `base64` into the media cache as the decrypted voice note seeded last,
  // as an earlier playback leaves it there.
  Q_INVOKABLE QString cache_last_voice(const QString& base64);
  // A message of this device still queued for sending, or one whose every send attempt failed.
  Q_INVOKABLE QString seed_queued(const QString& text, bool failed);
  // A preference, draft or reading position as the backend stores it.
  Q_INVOKABLE QString set_metadata(const QString& key, const QString& value);

  // A peer account on the server (set up at the first call) sends `text` to this device in a
  // direct chat of its own, through the backend's text delivery task.
  Q_INVOKABLE QString peer_sends(const QString& text);
  // The same peer sends the scratch file `name` in that chat as an attachment: staged, sealed,
  // uploaded and delivered through the backend's media delivery task.
  Q_INVOKABLE QString peer_sends_file(const QString& name);
  // A message of the peer in its chat whose ciphertext was altered on the way, as a sync page
  // stores it: cached, with nothing that opens it.
  Q_INVOKABLE QString seed_altered_from_peer();
  // The peer's device ID ("" before the peer's first message).
  Q_INVOKABLE QString peer_device_id() const;
  // The peer's device pulls its event stream once, as its sync pass does.
  Q_INVOKABLE QString peer_syncs();
  // The peer's device pulls its stream, opens what came and gives the whole texts of its
  // chat with this device as its message list shows them, edits applied, oldest first; an
  // error text as the one element when a step fails.
  Q_INVOKABLE QStringList peer_message_texts();
  // The safety code that the peer's own store gives for its chat with this device, through
  // the call the conversation reload makes; the error text when it has none.
  Q_INVOKABLE QString peer_safety_code() const;
  // The devserver answers the next request for `path` with the JSON `body` (its status 200).
  Q_INVOKABLE QString plan_response(const QString& path, const QString& body);
  // The devserver answers the next roster request of the peer's chat with the genuine roster
  // plus a device under the peer's account that the peer's chain does not hold.
  Q_INVOKABLE QString plan_forged_peer_roster();

  // `count` further accounts on the server, each with one activated device and published keys,
  // that a test names by their device IDs.
  Q_INVOKABLE QString seed_peers(int count);
  // The device ID of peer `index` (from 0), or "" when there is no such peer.
  Q_INVOKABLE QString peer_id(int index) const;
  // What the devserver logged so far, a line per request among others.
  Q_INVOKABLE QString server_log() const;
  // A fresh one-time invitation token from the server's test hook; "" when none can be minted.
  Q_INVOKABLE QString mint_invitation() const;

  // Files the user picks or saves, in a folder of the data folder's temporary tree: the
  // "file:" URL of `name` there, writing `base64` into it, and its content in base64 ("" when
  // it cannot be read).
  Q_INVOKABLE QString scratch_file_url(const QString& name) const;
  Q_INVOKABLE QString write_scratch_file(const QString& name, const QString& base64);
  Q_INVOKABLE QString read_scratch_file(const QString& name) const;
  // The base64 text of a WAV file of a 440 Hz tone lasting `duration_ms`, 16-bit mono at
  // 16 kHz.
  Q_INVOKABLE QString tone_wav(int duration_ms) const;

  Q_INVOKABLE QString server_origin() const;
  // The devserver, for the further devices of a test program; none when it did not start.
  const DevserverProcess* server() const { return server_.get(); }
  Q_INVOKABLE QString stop_server();
  Q_INVOKABLE QString restart_server();
  // Whether the server still holds the seeded account and its trust chain.
  Q_INVOKABLE QString check_server_keeps_account();

 private:
  std::unique_ptr<DevserverProcess> server_;
  std::string start_error_;
  std::unique_ptr<TempDir> data_folder_;
  std::optional<ScopedEnv> local_app_data_;
  std::optional<ScopedEnv> credential_file_;
  std::optional<e2e::E2eAccount> account_;
  std::optional<Uuid> conversation_;
  std::optional<Uuid> peer_;
  std::uint64_t next_sequence_ = 1;
  std::optional<Uuid> last_seeded_;
  // The next event of the seeded conversation as if the peer had sent it (its ciphertext is
  // never opened: the seeding stores the plaintext beside it).
  store::CachedEvent next_received_event();
  std::vector<Uuid> members_;
  std::optional<e2e::E2eAccount> sender_;
  std::optional<Uuid> sender_chat_;
  std::vector<e2e::E2eAccount> peers_;

  // The start failure, or "" when the server runs.
  QString unavailable() const;
  // Sets up the sending peer and its chat with this device at the first call.
  QString sender_chat_ready();
};

}  // namespace zb::test
