/*
 * Finds the server's default source and sink through libpulse, records from the one and plays to
 * the other. PulseAudioHost asks for the default names over a short-lived Introspection connection
 * and gives each name to a device object. PulseInputDevice opens a PulseInputStream, which turns
 * its own main loop inside read() and hands out single floats from the last fragment.
 * PulseOutputDevice opens a blocking pa_simple stream, wraps it in a PulseSink and passes that to
 * a QueuedPlayer, whose thread does the writing. Formats go through check_supported before a
 * stream is opened, because float_sample_format narrows the channel count.
 */
#include "backend/platform/pulse_audio.hpp"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/simple.h>
#include <pulse/stream.h>

#include <algorithm>
#include <chrono>
#include <cstring>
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
  // An early return leaves ready_ false and keeps whatever was created so far in the pointers, for
  // the destructor to release. Callers check ready() before a query, because the queries use
  // context_ without a check of their own.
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
      // A turn of the loop blocks until there is something to handle, and then the state is looked
      // at again. A failed or terminated context ends the wait with ready_ still false.
      if (!PA_CONTEXT_IS_GOOD(state) || !iterate()) return;
    }
  }
  ~Introspection() {
    if (context_ != nullptr) {
      // The context runs on the loop's API, so it is released before the loop is freed.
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
  // The callback writes into `found` on this stack frame through `out`. It runs from the loop that
  // complete() turns, so the answer is in place before this method returns.
  std::optional<Defaults> defaults() {
    std::optional<Defaults> found;
    auto on_info = [](pa_context*, const pa_server_info* info, void* out) {
      auto& defaults = *static_cast<std::optional<Defaults>*>(out);
      defaults.emplace();
      // A name the server does not give stays an empty string, which PulseAudioHost treats as
      // having no such device.
      if (info->default_source_name != nullptr) defaults->source = info->default_source_name;
      if (info->default_sink_name != nullptr) defaults->sink = info->default_sink_name;
    };
    if (!complete(pa_context_get_server_info(context_, on_info, &found))) return std::nullopt;
    return found;
  }

  std::optional<pa_sample_spec> source_format(const std::string& name) {
    std::optional<pa_sample_spec> found;
    auto on_info = [](pa_context*, const pa_source_info* info, int eol, void* out) {
      // The answer arrives as a list: an entry has eol 0, the closing call has another value and
      // no entry to read. A name the server does not know brings no entry, so `found` stays empty.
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
    // A cancelled operation also ends the loop above, so only DONE counts as success. The
    // reference is dropped on success and failure alike.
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

// The channel count must have passed check_supported: the cast keeps only eight bits, so 300
// channels would turn into 44.
pa_sample_spec float_sample_format(AudioFormat format) {
  return {PA_SAMPLE_FLOAT32LE, format.sample_rate, static_cast<std::uint8_t>(format.channels)};
}

Status check_supported(AudioFormat format) {
  if (format.sample_rate == 0 || format.channels == 0 || format.channels > PA_CHANNELS_MAX) {
    return fail("unsupported audio format");
  }
  return {};
}

// Blocks until the stream is open or has failed. The caller owns the returned stream and has to
// free it; open_player hands it straight to a PulseSink for that.
Result<pa_simple*> open_simple(pa_stream_direction_t direction, const std::string& device,
                               AudioFormat format, const char* stream_name,
                               const pa_buffer_attr* attributes) {
  if (auto supported = check_supported(format); !supported) {
    return std::unexpected(std::move(supported.error()));
  }
  const pa_sample_spec sample_format = float_sample_format(format);
  int code = 0;
  pa_simple* stream = pa_simple_new(nullptr, kClientName, direction, device.c_str(), stream_name,
                                    &sample_format, nullptr, attributes, &code);
  if (stream == nullptr) return fail(pulse_failure("open audio stream", code));
  return stream;
}

// A record stream on a connection and main loop of its own, which the reading thread drives:
// a read waits at most kInputReadWait for the server, so a source that stays connected but
// stops delivering (suspended, or a stalled device) never holds the reader.
class PulseInputStream final : public AudioInputStream {
 public:
  // Releases the stream, then its context, then the loop, because each one works on top of the
  // next. The null checks let this also clean up after a connect() that stopped halfway.
  ~PulseInputStream() override {
    if (stream_ != nullptr) {
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_ != nullptr) pa_mainloop_free(loop_);
  }
  PulseInputStream(const PulseInputStream&) = delete;
  PulseInputStream& operator=(const PulseInputStream&) = delete;

  static Result<std::unique_ptr<PulseInputStream>> open(const std::string& source,
                                                        AudioFormat format,
                                                        const pa_buffer_attr& attributes) {
    // The constructor is private, so std::make_unique cannot reach it. If connect() fails, this
    // pointer destroys the partly opened stream on return.
    std::unique_ptr<PulseInputStream> input(new PulseInputStream());
    if (auto connected = input->connect(source, format, attributes); !connected) {
      return std::unexpected(std::move(connected.error()));
    }
    return input;
  }

  // Returns one sample of one channel, in the interleaved order of the stream. While the chunk has
  // samples left, the server is not touched; the loop turns only once the chunk is used up. After
  // a failure every further call returns `ended`.
  InputRead read(float& sample) override {
    if (failed_) return InputRead::ended;
    const auto deadline = std::chrono::steady_clock::now() + kInputReadWait;
    // The fragment is looked for before the first wait, since audio may already be buffered, and
    // again after each wait, so audio that arrives just before the deadline is still returned. The
    // deadline is set once, so events that bring no audio do not prolong the read.
    while (next_ == chunk_.size()) {
      if (!take_fragment()) return InputRead::ended;
      if (next_ < chunk_.size()) break;
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return InputRead::no_data_yet;
      if (!iterate(std::chrono::duration_cast<std::chrono::microseconds>(left))) {
        return InputRead::ended;
      }
    }
    sample = chunk_[next_++];
    return InputRead::sample;
  }

 private:
  PulseInputStream() = default;

  // Connects and starts recording, each step within kOpenWait.
  Status connect(const std::string& source, AudioFormat format,
                 const pa_buffer_attr& attributes) {
    loop_ = pa_mainloop_new();
    if (loop_ == nullptr) return fail("open audio stream: no main loop");
    context_ = pa_context_new(pa_mainloop_get_api(loop_), kClientName);
    if (context_ == nullptr) return fail("open audio stream: no context");
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return fail(pulse_failure("open audio stream", pa_context_errno(context_)));
    }
    if (!wait_until([&] { return pa_context_get_state(context_) == PA_CONTEXT_READY; })) {
      return fail(pulse_failure("open audio stream", pa_context_errno(context_)));
    }
    const pa_sample_spec sample_format = float_sample_format(format);
    stream_ = pa_stream_new(context_, "Voice note", &sample_format, nullptr);
    if (stream_ == nullptr) {
      return fail(pulse_failure("open audio stream", pa_context_errno(context_)));
    }
    // The context has to be ready before a stream can connect, hence the earlier wait. This second
    // wait has a time limit of its own, so opening can take about twice kOpenWait, 10 seconds, in
    // the worst case. The latency flag asks the server to fit the source's latency to the
    // requested fragment size.
    if (pa_stream_connect_record(stream_, source.c_str(), &attributes,
                                 PA_STREAM_ADJUST_LATENCY) < 0 ||
        !wait_until([&] { return pa_stream_get_state(stream_) == PA_STREAM_READY; })) {
      return fail(pulse_failure("open audio stream", pa_context_errno(context_)));
    }
    return {};
  }

  // Runs the loop until `done`, for at most kOpenWait; false when the connection or the
  // stream failed or the time ran out.
  template <class Done>
  bool wait_until(Done&& done) {
    const auto deadline = std::chrono::steady_clock::now() + kOpenWait;
    while (!done()) {
      // A refused connection or a missing source ends the wait here at once instead of using up
      // the whole time.
      if (!healthy()) return false;
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return false;
      if (!iterate(std::chrono::duration_cast<std::chrono::microseconds>(left))) return false;
    }
    return true;
  }

  // While the context is still connecting there is no stream, and the context alone decides. A
  // stream that was created but not yet connected does not count as good, so this must not be
  // called between pa_stream_new and pa_stream_connect_record.
  bool healthy() const {
    return PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) &&
           (stream_ == nullptr || PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)));
  }

  // One turn of the main loop that waits at most `wait` for the server.
  bool iterate(std::chrono::microseconds wait) {
    // pa_mainloop_iterate can only block without limit or not at all, so the turn is split into
    // its three steps to give the poll a timeout in microseconds. The longest wait in connect(),
    // 5,000,000, fits an int.
    if (pa_mainloop_prepare(loop_, static_cast<int>(wait.count())) < 0 ||
        pa_mainloop_poll(loop_) < 0 || pa_mainloop_dispatch(loop_) < 0 || !healthy()) {
      failed_ = true;
      return false;
    }
    return true;
  }

  // Moves the next fragment the server delivered into the chunk, skipping holes; true also
  // when none waits, false when the stream failed.
  bool take_fragment() {
    // Overwrites the chunk, so it is called only when read() has used up the previous one.
    if (!healthy()) {
      failed_ = true;
      return false;
    }
    while (pa_stream_readable_size(stream_) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      // The peeked memory belongs to the library and is valid only until pa_stream_drop, so the
      // samples are copied out first.
      if (pa_stream_peek(stream_, &data, &bytes) < 0) {
        failed_ = true;
        return false;
      }
      // Nothing was peeked, so there is nothing to drop either.
      if (bytes == 0) return true;
      // A null pointer with a size above zero is a hole in the recording. It counts as no samples
      // but is still dropped below, as otherwise the next peek would return the same hole. A full
      // fragment of 3840 bytes gives 960 samples.
      const std::size_t samples = data == nullptr ? 0 : bytes / sizeof(float);
      chunk_.resize(samples);
      if (samples > 0) std::memcpy(chunk_.data(), data, samples * sizeof(float));
      pa_stream_drop(stream_);
      next_ = 0;
      if (samples > 0) return true;
    }
    return true;
  }

  // How long opening the stream may wait for the server.
  static constexpr std::chrono::seconds kOpenWait{5};

  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  // Samples before next_ have been handed out; next_ equal to the size means the chunk is used up,
  // which is also the starting state.
  std::vector<float> chunk_;
  std::size_t next_ = 0;
  // Once set it stays set, so a broken stream is never read again.
  bool failed_ = false;
};

class PulseInputDevice final : public AudioInputDevice {
 public:
  explicit PulseInputDevice(std::string source) : source_(std::move(source)) {}

  // Asks over a connection made for this one question, so it also reports a source that has
  // disappeared since the device was created.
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

  // The size set here is the last field, the record fragment; the others hold the largest value,
  // which leaves the choice to the server. 48000 Hz stereo gives 480 * 2 * 4 = 3840 bytes. The
  // lower bound of one frame keeps rates under 100 Hz from giving a size of zero.
  Result<std::unique_ptr<AudioInputStream>> open(AudioFormat format) override {
    // Fragments of 10 ms keep each read short.
    const pa_buffer_attr attributes{
        static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
        static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
        static_cast<std::uint32_t>(std::max(1U, format.sample_rate / 100) * format.channels *
                                   sizeof(float))};
    if (auto supported = check_supported(format); !supported) {
      return std::unexpected(std::move(supported.error()));
    }
    auto stream = PulseInputStream::open(source_, format, attributes);
    if (!stream) return std::unexpected(std::move(stream.error()));
    return std::unique_ptr<AudioInputStream>(std::move(*stream));
  }

 private:
  std::string source_;
};

// Owns the stream and ends it without playing out the rest: the flush throws away what the server
// still holds, so releasing a player cuts the sound. Whoever wants the end to be heard has to
// drain first.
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

  // The buffer is counted in whole frames per millisecond: 48000 Hz stereo gives 48 * 2 * 4 * 60 =
  // 23040 bytes. A rate that is no multiple of 1000 is rounded down, so 44100 Hz counts as 44
  // frames and the buffer is slightly shorter than 60 ms.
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
    // The player starts its thread in its constructor. If that throws, the sink is destroyed with
    // it, which closes the stream, and the caller gets an ordinary error.
    try {
      return std::make_unique<QueuedPlayer>(format, std::move(sink));
    } catch (const std::system_error& error) {
      return fail(std::string("start the player's thread: ") + error.what());
    }
  }

 private:
  std::string sink_;
};

// Each call asks the server again, so a new default is picked up by the next call. A device
// already handed out keeps the name it was created with.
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
  // Created on the first call and then shared by all callers; the language makes this
  // initialization safe across threads.
  static const auto host = std::make_shared<PulseAudioHost>();
  return host;
}

}  // namespace zb::platform
