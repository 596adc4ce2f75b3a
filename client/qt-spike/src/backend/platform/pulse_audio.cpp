#include "backend/platform/pulse_audio.hpp"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/simple.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "backend/platform/queued_player.hpp"

namespace zb::platform {
namespace {

constexpr const char* kClientName = "Zembrik";
// How far the server's playback buffer runs ahead of what is heard.
constexpr std::chrono::milliseconds kPlaybackLatency{60};

std::string pulse_failure(std::string_view what, int code) {
  return std::string(what) + ": " + pa_strerror(code);
}

// One connection to the server for introspection, driven by its own main loop.
class Introspection {
 public:
  Introspection() : loop_(pa_mainloop_new()) {
    if (loop_ == nullptr) return;
    context_ = pa_context_new(pa_mainloop_get_api(loop_), kClientName);
    if (context_ == nullptr) return;
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return;
    while (true) {
      const pa_context_state_t state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) {
        ready_ = true;
        return;
      }
      if (!PA_CONTEXT_IS_GOOD(state) || !iterate()) return;
    }
  }
  ~Introspection() {
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_ != nullptr) pa_mainloop_free(loop_);
  }
  Introspection(const Introspection&) = delete;
  Introspection& operator=(const Introspection&) = delete;

  bool ready() const { return ready_; }

  struct Defaults {
    std::string source;
    std::string sink;
  };
  std::optional<Defaults> defaults() {
    std::optional<Defaults> found;
    auto on_info = [](pa_context*, const pa_server_info* info, void* out) {
      auto& defaults = *static_cast<std::optional<Defaults>*>(out);
      defaults.emplace();
      if (info->default_source_name != nullptr) defaults->source = info->default_source_name;
      if (info->default_sink_name != nullptr) defaults->sink = info->default_sink_name;
    };
    if (!complete(pa_context_get_server_info(context_, on_info, &found))) return std::nullopt;
    return found;
  }

  std::optional<pa_sample_spec> source_format(const std::string& name) {
    std::optional<pa_sample_spec> found;
    auto on_info = [](pa_context*, const pa_source_info* info, int eol, void* out) {
      if (eol == 0 && info != nullptr)
        *static_cast<std::optional<pa_sample_spec>*>(out) = info->sample_spec;
    };
    if (!complete(pa_context_get_source_info_by_name(context_, name.c_str(), on_info, &found))) {
      return std::nullopt;
    }
    return found;
  }

 private:
  bool iterate() { return pa_mainloop_iterate(loop_, 1, nullptr) >= 0; }

  // Runs the loop until `operation` is done; false when it could not start or the
  // connection broke.
  bool complete(pa_operation* operation) {
    if (operation == nullptr) return false;
    bool ok = true;
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
      if (!iterate() || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
        ok = false;
        break;
      }
    }
    if (pa_operation_get_state(operation) != PA_OPERATION_DONE) ok = false;
    pa_operation_unref(operation);
    return ok;
  }

  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool ready_ = false;
};

std::optional<Introspection::Defaults> server_defaults() {
  Introspection server;
  if (!server.ready()) return std::nullopt;
  return server.defaults();
}

pa_sample_spec float_sample_format(AudioFormat format) {
  return {PA_SAMPLE_FLOAT32LE, format.sample_rate, static_cast<std::uint8_t>(format.channels)};
}

Result<pa_simple*> open_simple(pa_stream_direction_t direction, const std::string& device,
                               AudioFormat format, const char* stream_name,
                               const pa_buffer_attr* attributes) {
  if (format.sample_rate == 0 || format.channels == 0 || format.channels > PA_CHANNELS_MAX) {
    return fail("unsupported audio format");
  }
  const pa_sample_spec sample_format = float_sample_format(format);
  int code = 0;
  pa_simple* stream = pa_simple_new(nullptr, kClientName, direction, device.c_str(), stream_name,
                                    &sample_format, nullptr, attributes, &code);
  if (stream == nullptr) return fail(pulse_failure("open audio stream", code));
  return stream;
}

class PulseInputStream final : public AudioInputStream {
 public:
  PulseInputStream(pa_simple* stream, AudioFormat format)
      : stream_(stream),
        chunk_(static_cast<std::size_t>(std::max(1U, format.sample_rate / 100)) * format.channels) {
  }
  ~PulseInputStream() override { pa_simple_free(stream_); }
  PulseInputStream(const PulseInputStream&) = delete;
  PulseInputStream& operator=(const PulseInputStream&) = delete;

  // Reads 10 ms at a time, so one read blocks for about that long while the server runs.
  InputRead read(float& sample) override {
    if (failed_) return InputRead::ended;
    if (next_ == chunk_.size()) {
      int code = 0;
      if (pa_simple_read(stream_, chunk_.data(), chunk_.size() * sizeof(float), &code) < 0) {
        failed_ = true;
        return InputRead::ended;
      }
      next_ = 0;
    }
    sample = chunk_[next_++];
    return InputRead::sample;
  }

 private:
  pa_simple* stream_;
  std::vector<float> chunk_;
  std::size_t next_ = chunk_.size();
  bool failed_ = false;
};

class PulseInputDevice final : public AudioInputDevice {
 public:
  explicit PulseInputDevice(std::string source) : source_(std::move(source)) {}

  Result<AudioFormat> default_format() override {
    Introspection server;
    if (!server.ready()) return fail("sound server unreachable");
    const auto sample_format = server.source_format(source_);
    if (!sample_format) return fail("no such source: " + source_);
    if (sample_format->rate == 0 || sample_format->channels == 0) {
      return fail("source without a usable format");
    }
    return AudioFormat{sample_format->rate, sample_format->channels};
  }

  Result<std::unique_ptr<AudioInputStream>> open(AudioFormat format) override {
    // Fragments of 10 ms keep each read short.
    const pa_buffer_attr attributes{
        static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
        static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
        static_cast<std::uint32_t>(std::max(1U, format.sample_rate / 100) * format.channels *
                                   sizeof(float))};
    auto stream = open_simple(PA_STREAM_RECORD, source_, format, "Voice note", &attributes);
    if (!stream) return std::unexpected(std::move(stream.error()));
    return std::make_unique<PulseInputStream>(*stream, format);
  }

 private:
  std::string source_;
};

class PulseSink final : public PcmSink {
 public:
  explicit PulseSink(pa_simple* stream) : stream_(stream) {}
  ~PulseSink() override {
    int code = 0;
    pa_simple_flush(stream_, &code);
    pa_simple_free(stream_);
  }
  PulseSink(const PulseSink&) = delete;
  PulseSink& operator=(const PulseSink&) = delete;

  bool write(std::span<const float> samples) override {
    int code = 0;
    return pa_simple_write(stream_, samples.data(), samples.size_bytes(), &code) >= 0;
  }
  bool drain() override {
    int code = 0;
    return pa_simple_drain(stream_, &code) >= 0;
  }

 private:
  pa_simple* stream_;
};

class PulseOutputDevice final : public AudioOutputDevice {
 public:
  explicit PulseOutputDevice(std::string sink) : sink_(std::move(sink)) {}

  Result<std::unique_ptr<AudioPlayer>> open_player(AudioFormat format) override {
    // A server buffer of kPlaybackLatency. The server's default of about two seconds takes
    // writes in bursts, so a call's voice, written at its own pace, would pile up in the
    // player until its backlog is dropped, and come out with gaps.
    const pa_buffer_attr attributes{
        static_cast<std::uint32_t>(-1),
        static_cast<std::uint32_t>(std::max(1U, format.sample_rate / 1000) * format.channels *
                                   sizeof(float) * kPlaybackLatency.count()),
        static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
        static_cast<std::uint32_t>(-1)};
    auto stream = open_simple(PA_STREAM_PLAYBACK, sink_, format, "Sound", &attributes);
    if (!stream) return std::unexpected(std::move(stream.error()));
    auto sink = std::make_unique<PulseSink>(*stream);
    try {
      return std::make_unique<QueuedPlayer>(format, std::move(sink));
    } catch (const std::system_error& error) {
      return fail(std::string("start the player's thread: ") + error.what());
    }
  }

 private:
  std::string sink_;
};

class PulseAudioHost final : public AudioHost {
 public:
  std::unique_ptr<AudioInputDevice> default_input() override {
    const auto defaults = server_defaults();
    if (!defaults || defaults->source.empty()) return nullptr;
    return std::make_unique<PulseInputDevice>(defaults->source);
  }
  std::unique_ptr<AudioOutputDevice> default_output() override {
    const auto defaults = server_defaults();
    if (!defaults || defaults->sink.empty()) return nullptr;
    return std::make_unique<PulseOutputDevice>(defaults->sink);
  }
};

}  // namespace

std::shared_ptr<AudioHost> pulse_audio_host() {
  static const auto host = std::make_shared<PulseAudioHost>();
  return host;
}

}  // namespace zb::platform
