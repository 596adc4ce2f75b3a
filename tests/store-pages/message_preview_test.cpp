// The display text of stored items: the lock text for undecrypted events, fixed labels, voice
// durations, attachment icons, reply texts and plain bodies with their fallbacks.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zb/store/message_preview.hpp"

namespace zb::store {
namespace {

// One row of the preview table, filled by position, so the member order must stay in step with the
// initialisers below. The last member has a default, which lets most rows leave it out.
struct PreviewCase {
  // Takes no part in the call under test; it is printed only when the row fails, to tell the rows
  // apart.
  std::string name;
  std::string event_kind;
  std::string content_kind;
  // Raw bytes held in a string. They need not be valid UTF-8, and a row written as a literal ends
  // at its first zero byte.
  std::string body;
  // Matters only together with the event kind: "pending" with false still shows its body, while
  // "message.olm.v1" with false shows the lock text.
  bool decrypted;
  std::string expected;
  // Changes the expected text only for a decrypted call offer, from incoming to outgoing. An own
  // offer that is still encrypted keeps the lock, and an own text reads like any other.
  bool own = false;
};

// Counts pieces, not bytes: "ж" takes two bytes in UTF-8, so 200 repeats give 400 bytes. A count
// of zero or less gives an empty string.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// A complete voice-note record in its object form with the given duration member text.
std::string voice_record(std::string_view duration) {
  // The duration is spliced in without quotes, so "5000" becomes a JSON number. A caller that
  // wants a JSON string there has to pass the quotes as part of the argument.
  return std::string(R"({"version":1,"blob_id":"00000000-0000-4000-8000-000000000001",)") +
         R"("conversation_id":"00000000-0000-4000-8000-000000000002",)" +
         R"("client_event_id":"00000000-0000-4000-8000-000000000003","mime":"audio/ogg",)" +
         R"("duration_ms":)" + std::string(duration) +
         R"(,"waveform":[1,2],"plaintext_size":10,"ciphertext_size":26,)" +
         R"("ciphertext_sha256":"aa","key":"k","nonce":"n"})";
}

// A complete attachment record with the given name and type.
std::string attachment_record(std::string_view name, std::string_view mime) {
  // Name and type go between the quotes unescaped, so a quotation mark or backslash in either
  // would break the JSON and the row would then test the fallback instead of a full record.
  return std::string(R"({"version":1,"blob_id":"00000000-0000-4000-8000-000000000001",)") +
         R"("conversation_id":"00000000-0000-4000-8000-000000000002",)" +
         R"("client_event_id":"00000000-0000-4000-8000-000000000003","file_name":")" +
         std::string(name) + R"(","mime":")" + std::string(mime) +
         R"(","plaintext_size":1,"ciphertext_size":17,"ciphertext_sha256":"aa","key":"k",)" +
         R"("nonce":"n"})";
}

// Ends in a space, so a row appends just the minutes and seconds, as in kVoice + "01:05".
const std::string kVoice = "\u25B6 Голосовое сообщение \u00B7 ";
const std::string kLock = "\U0001F512 Ожидает расшифровки";
// The icons carry no trailing space, unlike the voice prefix; each attachment row adds the space
// itself. An empty file name therefore still leaves the icon followed by one space.
const std::string kClip = "\U0001F4CE";
const std::string kImage = "\U0001F5BC";
const std::string kPlay = "\u25B6";
const std::string kNote = "\u266B";
// With its partner below, this shows that the cut counts characters: 160 letters are 320 bytes,
// whereas a cut after 160 bytes would leave only 80 letters. These constants call repeat while the
// program starts up.
const std::string kCyrillic200 = repeat("ж", 200);
const std::string kCyrillic160 = repeat("ж", 160);
// The byte 0xFF can't occur in valid UTF-8, so this body fails as a whole although it starts with
// readable letters. Rows that expect a lock or a fixed label use it to prove that the body plays
// no part.
const std::string kNotUtf8 = "ok\xFF";

// The groups of rows follow the order in which a text is decided: the lock comes before the
// content kind, the kind picks a label or a reader for the body, and a body that can't be read
// gets that kind's own fallback. Kinds are compared with case, so "Edit" is shown as plain text.
TEST(MessagePreviewText, GivesEachItemItsDisplayText) {
  // Voice durations are whole seconds, rounded down, with one second as the least: 999 ms gives
  // 00:01, and 65000 ms gives 65 s, hence 01:05. Minutes run past 59 without hours, so 4294967295
  // ms is 4294967 s, or 71582:47. A duration that is missing, negative, fractional, quoted or
  // above 32 bits gives 00:00, which stays distinct from a readable zero. Attachments choose the
  // icon by the type's prefix, slash included: "image/" alone is an image, but "audio" is not
  // audio.
  const std::vector<PreviewCase> cases = {
      // The lock text for the two received kinds that are not decrypted, whatever else.
      {"lock wins over voice", "message.olm.v1", "voice", voice_record("5000"), false, kLock},
      {"lock for group events", "message.olm.group.v1", "edit", kNotUtf8, false, kLock},
      {"decrypted received text", "message.olm.v1", "text", "hello", true, "hello"},
      {"kind in capitals is no received kind", "MESSAGE.OLM.V1", "text", "hi", false, "hi"},
      {"outbox kind", "m.olm.v2.outbox", "text", "queued", false, "queued"},
      {"pending kind", "pending", "text", "typed", false, "typed"},
      // Fixed labels never read the body.
      {"edit", "pending", "edit", kNotUtf8, true, "Сообщение изменено"},
      {"delete", "pending", "delete", kNotUtf8, true, "Сообщение удалено"},
      {"call offer", "message.olm.v1", "call_offer", "{}", true,
       "\u260E Входящий защищённый звонок \u00B7 нажмите, чтобы ответить"},
      {"own call offer", "pending", "call_offer", "{}", true, "\u260E Исходящий аудиозвонок", true},
      {"own call offer not yet decrypted", "message.olm.v1", "call_offer", "{}", false,
       "\U0001F512 Ожидает расшифровки", true},
      {"own text", "pending", "text", "hi", true, "hi", true},
      {"call answer", "pending", "call_answer", "", true, "Звонок принят"},
      {"call reject", "pending", "call_reject", "", true, "Звонок отклонён"},
      {"call hangup", "pending", "call_hangup", "", true, "Звонок завершён"},
      // Plain bodies.
      {"200 Cyrillic letters are cut to 160", "pending", "text", kCyrillic200, true, kCyrillic160},
      {"empty body", "pending", "text", "", true, ""},
      {"untrimmed", "pending", "text", "  a  ", true, "  a  "},
      {"one bad byte", "pending", "text", kNotUtf8, true, "Неподдерживаемое событие"},
      {"unlisted kind is text", "pending", "sticker", "body", true, "body"},
      {"listed kind in capitals is text", "pending", "Edit", "changed", true, "changed"},
      {"empty kind is text", "pending", "", "x", true, "x"},
      // Voice durations.
      {"voice 0 ms", "pending", "voice", voice_record("0"), true, kVoice + "00:01"},
      {"voice 999 ms", "pending", "voice", voice_record("999"), true, kVoice + "00:01"},
      {"voice 1999 ms", "pending", "voice", voice_record("1999"), true, kVoice + "00:01"},
      {"voice 2000 ms", "pending", "voice", voice_record("2000"), true, kVoice + "00:02"},
      {"voice 65000 ms", "pending", "voice", voice_record("65000"), true, kVoice + "01:05"},
      {"voice 6000000 ms", "pending", "voice", voice_record("6000000"), true, kVoice + "100:00"},
      {"voice key alone", "pending", "voice", R"({"duration_ms":65000})", true,
       kVoice + "01:05"},
      {"voice record with a bad id falls back to the key", "pending", "voice",
       R"({"blob_id":"nope","duration_ms":2000})", true, kVoice + "00:02"},
      {"voice largest 32-bit duration", "pending", "voice", R"({"duration_ms":4294967295})",
       true, kVoice + "71582:47"},
      {"voice not JSON", "pending", "voice", "ogg", true, kVoice + "00:00"},
      {"voice fraction", "pending", "voice", R"({"duration_ms":1500.5})", true, kVoice + "00:00"},
      {"voice exponent", "pending", "voice", R"({"duration_ms":2e3})", true, kVoice + "00:00"},
      {"voice negative", "pending", "voice", R"({"duration_ms":-2000})", true, kVoice + "00:00"},
      {"voice as text", "pending", "voice", R"({"duration_ms":"2000"})", true, kVoice + "00:00"},
      {"voice 2^32", "pending", "voice", R"({"duration_ms":4294967296})", true, kVoice + "00:00"},
      {"voice missing key", "pending", "voice", R"({"mime":"audio/ogg"})", true, kVoice + "00:00"},
      // Attachments.
      {"full record", "pending", "attachment", attachment_record("photo.jpg", "image/jpeg"), true,
       kImage + " photo.jpg"},
      {"image", "pending", "attachment", R"({"file_name":"a.png","mime":"image/png"})", true,
       kImage + " a.png"},
      {"audio", "pending", "attachment", R"({"file_name":"a.png","mime":"audio/mpeg"})", true,
       kNote + " a.png"},
      {"video", "pending", "attachment", R"({"file_name":"a.png","mime":"video/mp4"})", true,
       kPlay + " a.png"},
      {"pdf", "pending", "attachment", R"({"file_name":"a.png","mime":"application/pdf"})", true,
       kClip + " a.png"},
      {"type in capitals", "pending", "attachment", R"({"file_name":"a.png","mime":"Image/PNG"})",
       true, kClip + " a.png"},
      {"five-byte type", "pending", "attachment", R"({"file_name":"a.png","mime":"audio"})", true,
       kClip + " a.png"},
      {"bare image/", "pending", "attachment", R"({"file_name":"a.png","mime":"image/"})", true,
       kImage + " a.png"},
      {"type only", "pending", "attachment", R"({"mime":"image/png"})", true, kImage + " Файл"},
      {"name not a string", "pending", "attachment", R"({"file_name":5,"mime":"image/png"})",
       true, kImage + " Файл"},
      {"empty object", "pending", "attachment", "{}", true, kClip + " Файл"},
      {"empty array", "pending", "attachment", "[]", true, kClip + " Файл"},
      {"not JSON", "pending", "attachment", "PK\x03\x04", true, kClip + " Файл"},
      {"empty name", "pending", "attachment", R"({"file_name":"","mime":"image/png"})", true,
       kImage + " "},
      {"name kept whole", "pending", "attachment",
       R"({"file_name":" )" + repeat("n", 200) + R"( ","mime":"x"})", true,
       kClip + "  " + repeat("n", 200) + " "},
      // Replies.
      {"reply trimmed", "pending", "reply", R"({"text":"  hi  ","target":"x"})", true, "hi"},
      {"reply trimmed of Unicode spaces", "pending", "reply", "{\"text\":\"\u3000hi\u00A0\"}", true,
       "hi"},
      {"reply cut to 160", "pending", "reply", R"({"text":")" + kCyrillic200 + R"("})", true,
       kCyrillic160},
      {"reply of blanks", "pending", "reply", R"({"text":"   "})", true, "Reply"},
      {"reply text a number", "pending", "reply", R"({"text":5})", true, "Reply"},
      {"reply without text", "pending", "reply", R"({"target":"x"})", true, "Reply"},
      {"reply not an object", "pending", "reply", R"(["hi"])", true, "Reply"},
      {"reply not JSON", "pending", "reply", "hi", true, "Reply"},
  };
  // All rows run even after one fails, because EXPECT_EQ records a failure and goes on.
  for (const PreviewCase& c : cases) {
    // Copies the bytes unchanged, so invalid UTF-8 reaches the function exactly as the row spells
    // it.
    const std::vector<std::uint8_t> body(c.body.begin(), c.body.end());
    EXPECT_EQ(message_preview_text(c.event_kind, c.content_kind, body, c.decrypted, c.own),
              c.expected)
        << c.name;
  }
}

// The display text uncut: the message's whole text where the preview cuts it, the same text
// as the preview everywhere else.
TEST(MessageDisplayText, IsThePreviewWithNothingCut) {
  // 3000 letters, or 6000 bytes, far beyond the 160 letters of the preview, so any cut left in
  // this path would show.
  const std::string long_text = repeat("ж", 3000);
  // Has no member for own messages, since the loop below passes false for every row.
  struct Case {
    const char* name;
    std::string event_kind;
    std::string content_kind;
    std::string body;
    bool decrypted;
    std::string expected;
  };
  // The long body is reused where it must not appear, under the lock and the edit label, and with
  // one bad byte at its very end, which still turns the whole text into the unsupported label. The
  // reply loses only its outer blanks.
  const std::vector<Case> cases = {
      {"a long text", "pending", "text", long_text, true, long_text},
      {"a long reply, trimmed", "pending", "reply", R"({"text":"  )" + long_text + R"( "})", true,
       long_text},
      {"another kind, as text", "pending", "note", long_text, true, long_text},
      {"not decrypted", "message.olm.v1", "text", long_text, false, "🔒 Ожидает расшифровки"},
      {"not UTF-8", "pending", "text", long_text + "\xff", true, "Неподдерживаемое событие"},
      {"voice", "pending", "voice", R"({"duration_ms":65000})", true, kVoice + "01:05"},
      {"edit", "pending", "edit", long_text, true, "Сообщение изменено"},
  };
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> body(c.body.begin(), c.body.end());
    // Comparing inside EXPECT_TRUE keeps a failure short: it prints the row's name and not two
    // texts of several thousand bytes.
    EXPECT_TRUE(message_display_text(c.event_kind, c.content_kind, body, c.decrypted, false) ==
                c.expected)
        << c.name;
  }
}

}  // namespace
}  // namespace zb::store
