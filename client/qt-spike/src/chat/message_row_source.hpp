#pragma once

// The readers of the open conversation's message rows that a row of the message list shows,
// each a value of the row at an index. ChatBackend provides them in both builds of the QML
// module, the program's and the interface tests' double, so that a row's reader calls them
// directly instead of through the script engine. Past the last row every reader gives its
// empty value; callers pass no negative index.

#include <QtCore/QString>
#include <cstdint>

namespace zb::chat {

class MessageRowSource {
 public:
  virtual ~MessageRowSource() = default;

  virtual QString message_at(std::int32_t index) const = 0;
  virtual QString message_markdown_html(std::int32_t index) const = 0;
  virtual QString message_plain_text(std::int32_t index) const = 0;
  virtual bool message_is_own(std::int32_t index) const = 0;
  virtual bool message_is_pending(std::int32_t index) const = 0;
  virtual bool message_is_failed(std::int32_t index) const = 0;
  virtual QString message_send_error(std::int32_t index) const = 0;
  virtual bool message_is_voice(std::int32_t index) const = 0;
  virtual bool message_is_attachment(std::int32_t index) const = 0;
  virtual bool message_has_reply(std::int32_t index) const = 0;
  virtual QString message_reply_excerpt(std::int32_t index) const = 0;
  virtual QString message_attachment_name(std::int32_t index) const = 0;
  virtual QString message_attachment_size(std::int32_t index) const = 0;
  virtual QString message_attachment_media_kind(std::int32_t index) const = 0;
  virtual QString message_attachment_thumbnail_data_url(std::int32_t index) const = 0;
  virtual bool message_is_call_offer(std::int32_t index) const = 0;
  virtual bool message_is_call_event(std::int32_t index) const = 0;
  virtual QString message_call_outcome(std::int32_t index) const = 0;
  virtual std::int32_t message_call_duration(std::int32_t index) const = 0;
  virtual QString message_event_id(std::int32_t index) const = 0;
  virtual QString message_transcript(std::int32_t index) const = 0;
  virtual QString message_time(std::int32_t index) const = 0;
  virtual QString message_day_label(std::int32_t index) const = 0;
  virtual bool message_is_edited(std::int32_t index) const = 0;
  virtual QString message_sender_id(std::int32_t index) const = 0;
  virtual QString message_sender_name(std::int32_t index) const = 0;
  virtual double message_created_at_ms(std::int32_t index) const = 0;
  virtual QString message_content_kind(std::int32_t index) const = 0;
};

}  // namespace zb::chat
