#pragma once

// Transcribing one voice note on this machine: the model installed, the note fetched and
// decrypted (or read from its local copy), the recognizer installed and run, the trimmed text stored for the message.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "backend/runtime/task_input.hpp"
#include "backend/speech/speech_settings.hpp"

namespace zb::backend {

struct SpeechTaskInputs : TaskInput {
  Uuid conversation_id;
  Uuid client_event_id;      // the voice note's message
  std::string content_text;  // the message's VoiceNoteContent record
  // A note kept on this device only: its audio is read from this file, nothing is downloaded.
  std::optional<std::filesystem::path> local_file;
  std::string language;      // the interface language, "ru" or "en"
  std::filesystem::path data_folder;
  SpeechSettings settings;
};

// The recognized text, or the failure text the interface shows after "Транскрипция: ". The
// stored row replaces an earlier one of the same note. Settings without a digest for the
// recognizer's archive fail at once with kSpeechNotConfigured, before any download. The
// recognizer runs on a blocking thread of the task's run time.
boost::asio::awaitable<std::expected<std::string, std::string>> run_speech_recognition_task(
    SpeechTaskInputs inputs);

}  // namespace zb::backend
