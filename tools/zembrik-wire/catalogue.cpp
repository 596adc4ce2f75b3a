/*
 * Builds the table that maps a type's name to a function that decodes one JSON document as that
 * type. A table line picks the output: `written` goes through the type's own writer, `dumped`
 * through dump_value, and both turn a read error into text with `failed`. The table is built and
 * sorted once, on the first call of `catalogue`, and `find_entry` searches that same table, so the
 * pointers it gives out stay good for the rest of the run.
 */
#include "catalogue.hpp"

#include <algorithm>

#include "dump.hpp"
#include "zb/wire/records/attachment.hpp"
#include "zb/wire/records/delivery.hpp"
#include "zb/wire/records/device_links.hpp"
#include "zb/wire/records/devices.hpp"
#include "zb/wire/records/session.hpp"
#include "zb/wire/records/sync.hpp"
#include "zb/wire/records/voice_and_call.hpp"
#include "zb/wire/wire.hpp"

namespace zb::wire_tool {
namespace {

// Needs a result that holds an error, since error() is read without a check. Both flags stay false
// and the error's text takes the place of the output, so the tool prints it and exits with 1.
template <class T>
Decoded failed(const wire::ReadResult<T>& result) {
  return {false, false, result.error().to_string()};
}

// For values with a writer: decode, then write back compactly.
template <class T>
CatalogueEntry written(std::string_view name) {
  // The lambda captures nothing: T is fixed at compile time, so entries of different types share
  // one function signature. The entry keeps `name` as a view, so the text must outlive the table,
  // as the string literals in `build` do.
  return {name, [](std::string_view text) {
            auto result = wire::read<T>(text);
            if (!result) return failed(result);
            return Decoded{true, true, wire::write(*result)};
          }};
}

// For values the program only reads: decode, then dump the fields.
template <class T>
CatalogueEntry dumped(std::string_view name) {
  return {name, [](std::string_view text) {
            auto result = wire::read<T>(text);
            if (!result) return failed(result);
            // dump_value only appends, so the text has to start empty.
            std::string out;
            dump_value(out, *result);
            return Decoded{true, false, std::move(out)};
          }};
}

std::vector<CatalogueEntry> build() {
  // Grouped by topic, as the sort below sets the final order. Names must be unique, because
  // find_entry returns a single match. A name needn't equal its type: DateTime is listed as
  // "Rfc3339Text".
  std::vector<CatalogueEntry> entries{
      {"Value",
       [](std::string_view text) {
         // A plain value has its own parse and write functions in place of wire::read and
         // wire::write, so it can't go through `written`.
         auto result = wire::parse_value(text);
         if (!result) return failed(result);
         return Decoded{true, true, wire::write_value(*result)};
       }},
      written<wire::DeviceState>("DeviceState"),
      written<wire::LinkState>("LinkState"),
      written<wire::ConversationKind>("ConversationKind"),
      written<wire::CallControlAction>("CallControlAction"),
      dumped<wire::TimestampValue>("TimestampValue"),
      dumped<wire::DateTime>("Rfc3339Text"),
      // Attachment contents.
      written<wire::AttachmentContent>("AttachmentContent"),
      written<wire::AttachmentChunkContent>("AttachmentChunkContent"),
      written<wire::AttachmentThumbnail>("AttachmentThumbnail"),
      // Voice notes, calls and call signalling.
      written<wire::VoiceNoteContent>("VoiceNoteContent"),
      written<wire::CallOfferContent>("CallOfferContent"),
      written<wire::CallControlContent>("CallControlContent"),
      written<wire::RtcSignalPayload>("RtcSignalPayload"),
      dumped<wire::RtcSignalEnvelope>("RtcSignalEnvelope"),
      dumped<wire::IceServer>("IceServer"),
      dumped<wire::IceConfigResponse>("IceConfigResponse"),
      // Sync stream and conversations.
      dumped<wire::SyncV2Response>("SyncV2Response"),
      dumped<wire::SyncV2Event>("SyncV2Event"),
      dumped<wire::SyncErrorResponse>("SyncErrorResponse"),
      dumped<wire::RecoverCursorResponse>("RecoverCursorResponse"),
      dumped<wire::Conversation>("Conversation"),
      dumped<wire::V2Conversation>("V2Conversation"),
      dumped<wire::V2ConversationsResponse>("V2ConversationsResponse"),
      dumped<wire::CreateConversationResponse>("CreateConversationResponse"),
      dumped<wire::GroupOlmEnvelope>("GroupOlmEnvelope"),
      dumped<wire::GroupOlmEntry>("GroupOlmEntry"),
      // Delivery.
      written<wire::V2EventRoster>("V2EventRoster"),
      written<wire::V2EventEnvelope>("V2EventEnvelope"),
      written<wire::V2OutboxPayload>("V2OutboxPayload"),
      dumped<wire::DeliveryBoundary>("DeliveryBoundary"),
      dumped<wire::RevocationBoundary>("RevocationBoundary"),
      dumped<wire::SendV2EventResponse>("SendV2EventResponse"),
      dumped<wire::DeliveryRoster>("DeliveryRoster"),
      dumped<wire::DeliveryAccount>("DeliveryAccount"),
      dumped<wire::DeliveryDevice>("DeliveryDevice"),
      dumped<wire::UploadBlobResponse>("UploadBlobResponse"),
      // Session and update.
      dumped<wire::ActivateResponse>("ActivateResponse"),
      written<wire::StoredSession>("StoredSession"),
      dumped<wire::RefreshedSession>("RefreshedSession"),
      dumped<wire::BootstrapCredential>("BootstrapCredential"),
      dumped<wire::LinkedDeviceCredentials>("LinkedDeviceCredentials"),
      dumped<wire::WindowsUpdateManifest>("WindowsUpdateManifest"),
      // Account devices and trust.
      written<wire::AccountDevice>("AccountDevice"),
      dumped<wire::DevicesResponse>("DevicesResponse"),
      dumped<wire::TrustSummary>("TrustSummary"),
      dumped<wire::TrustResponse>("TrustResponse"),
      dumped<wire::TrustTransitionWire>("TrustTransitionWire"),
      dumped<wire::TrustUpdateResponse>("TrustUpdateResponse"),
      dumped<wire::PendingAdmit>("PendingAdmit"),
      dumped<wire::PendingAttachmentPreview>("PendingAttachmentPreview"),
      // Device links.
      dumped<wire::PresenceChallenge>("PresenceChallenge"),
      dumped<wire::DeviceLinkCreated>("DeviceLinkCreated"),
      dumped<wire::DeviceLinkSummary>("DeviceLinkSummary"),
      written<wire::NoiseRelayFrame>("NoiseRelayFrame"),
      dumped<wire::NoiseRelayResponse>("NoiseRelayResponse"),
  };
  // Names compare byte by byte, and a prefix comes before the longer name: "V2Conversation"
  // precedes "V2ConversationsResponse", and both precede "Value", since '2' sorts below 'a'.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  return entries;
}

}  // namespace

const std::vector<CatalogueEntry>& catalogue() {
  // A local static is initialised once, even when the first calls come from several threads.
  static const std::vector<CatalogueEntry> entries = build();
  return entries;
}

const CatalogueEntry* find_entry(std::string_view name) {
  // Compares whole names with case, so "value" finds nothing and gives null, which the caller must
  // test before it uses decode.
  for (const auto& entry : catalogue()) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

}  // namespace zb::wire_tool
