/*
 * Feeds a decoded WAV to a reader sample by sample, and collects what players write as sounds that
 * a test can inspect. An input device works on its own copy of the microphone settings, so a later
 * set_microphone() does not affect it. On the output side a QueuedPlayer writes into a sink, which
 * hands its samples to record() when it is destroyed, and that wakes wait_for_played(). Output
 * devices and sinks hold a plain reference to the WavFileAudio, which must therefore outlive them.
 * One mutex guards the settings, the request count and the list of sounds.
 */
#include "platform/wav_file_audio.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <fstream>
#include <string>
#include <thread>

#include "backend/platform/queued_player.hpp"

namespace zb::platform::testing {
namespace {

using Steady = std::chrono::steady_clock;

class WavInputStream final : public AudioInputStream {
 public:
  WavInputStream(WavMicrophone microphone, media::DecodedWav decoded)
      : microphone_(std::move(microphone)), decoded_(std::move(decoded)), opened_(Steady::now()) {}

  InputRead read(float& sample) override {
    // A WAV without samples gets here on the first read, so on_exhausted runs even though nothing
    // was delivered.
    if (next_ == decoded_.samples.size()) {
      // A stalled stream is read again and again after its end; the flag keeps the callback to one
      // call per stream.
      if (!exhausted_) {
        exhausted_ = true;
        if (microphone_.on_exhausted) microphone_.on_exhausted();
      }
      if (microphone_.at_end == WavMicrophone::AtEnd::end) return InputRead::ended;
      // The sleep keeps a polling reader from spinning while the stream stalls.
      std::this_thread::sleep_for(kInputReadWait);
      return InputRead::no_data_yet;
    }
    if (microphone_.pace == WavMicrophone::Pace::real_time) {
      // The integer division gives all channels of a frame the same due time. In 48000 Hz stereo,
      // samples 96000 and 96001 both belong to frame 48000, due one second after opening.
      const auto frame = next_ / decoded_.format.channels;
      const auto due =
          opened_ + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(
                        static_cast<double>(frame) / decoded_.format.sample_rate));
      // A sample that is still far off costs one bounded wait and leaves next_ alone, so the next
      // call tries the same sample again. One that is overdue passes through without sleeping,
      // which lets a late reader catch up.
      if (due - Steady::now() > kInputReadWait) {
        std::this_thread::sleep_for(kInputReadWait);
        return InputRead::no_data_yet;
      }
      std::this_thread::sleep_until(due);
    }
    sample = decoded_.samples[next_++];
    // Copies of a WavMicrophone share this counter through its pointer, so the test's own copy
    // sees it move.
    ++*microphone_.samples_taken;
    return InputRead::sample;
  }

 private:
  WavMicrophone microphone_;
  media::DecodedWav decoded_;
  Steady::time_point opened_;
  std::size_t next_ = 0;
  bool exhausted_ = false;
};

class WavInputDevice final : public AudioInputDevice {
 public:
  explicit WavInputDevice(WavMicrophone microphone) : microphone_(std::move(microphone)) {}

  Result<AudioFormat> default_format() override {
    if (microphone_.format_fails) return fail("the microphone has no configuration");
    auto decoded = media::decode_wav(microphone_.wav);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return decoded->format;
  }

  Result<std::unique_ptr<AudioInputStream>> open(AudioFormat format) override {
    if (microphone_.open_fails) return fail("the microphone is busy");
    auto decoded = media::decode_wav(microphone_.wav);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    // Nothing is resampled or remixed here, so the caller has to ask for exactly what
    // default_format() reported.
    if (decoded->format != format) return fail("the microphone plays only its own format");
    return std::make_unique<WavInputStream>(microphone_, std::move(*decoded));
  }

 private:
  WavMicrophone microphone_;
};

// Keeps what is written and takes as long as it lasts.
class WavFileSink final : public PcmSink {
 public:
  WavFileSink(WavFileAudio& host, AudioFormat format)
      : host_(host), format_(format), clock_(Steady::now()) {}
  // A sound becomes visible to the host only here, so a player that is cut short still leaves what
  // reached its sink.
  ~WavFileSink() override { host_.record(format_, std::move(samples_)); }
  WavFileSink(const WavFileSink&) = delete;
  WavFileSink& operator=(const WavFileSink&) = delete;

  bool write(std::span<const float> samples) override {
    samples_.insert(samples_.end(), samples.begin(), samples.end());
    const double seconds =
        static_cast<double>(samples.size()) / format_.channels / format_.sample_rate;
    // Playback time advances by the length of each write, but may lag the present by 20 ms at most
    // before the length is added. For 960 stereo samples at 48000 Hz (10 ms) and a clock at 100
    // ms, a write at 105 ms returns at 110. A write at 300 ms moves the clock to 290 and returns
    // at once, so a long pause is not made up by a burst.
    clock_ = std::max(clock_, Steady::now() - std::chrono::milliseconds(20)) +
             std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(seconds));
    std::this_thread::sleep_until(clock_);
    return true;
  }
  // Nothing is left to wait for, since write() returns only once its samples' time has passed.
  bool drain() override { return true; }

 private:
  WavFileAudio& host_;
  AudioFormat format_;
  Steady::time_point clock_;  // when what was written so far has been played
  std::vector<float> samples_;
};

class WavOutputDevice final : public AudioOutputDevice {
 public:
  explicit WavOutputDevice(WavFileAudio& host) : host_(host) {}
  Result<std::unique_ptr<AudioPlayer>> open_player(AudioFormat format) override {
    return std::make_unique<QueuedPlayer>(format, std::make_unique<WavFileSink>(host_, format));
  }

 private:
  WavFileAudio& host_;
};

// Appends the low byte first: 0x1234 in two bytes becomes 0x34, 0x12. `bytes` may be at most 4,
// the width of the value.
void put_le(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// `encoding` and `bits` must agree: 3 (float) goes with 32, and any other encoding is written as
// 16-bit integers.
std::vector<std::uint8_t> encode_wav(AudioFormat format, std::uint16_t encoding, std::uint16_t bits,
                                     const std::vector<float>& samples) {
  const std::uint32_t width = bits / 8;
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * width);
  std::vector<std::uint8_t> out;
  const auto tag = [&](std::string_view text) { out.insert(out.end(), text.begin(), text.end()); };
  tag("RIFF");
  // The RIFF size leaves out its own tag and size field, hence 36 of the 44 header bytes. Two
  // float samples give 44 here and a file of 52 bytes.
  put_le(out, 36 + data_bytes, 4);
  tag("WAVEfmt ");
  put_le(out, 16, 4);
  put_le(out, encoding, 2);
  put_le(out, format.channels, 2);
  put_le(out, format.sample_rate, 4);
  put_le(out, format.sample_rate * format.channels * width, 4);
  put_le(out, format.channels * width, 2);
  put_le(out, bits, 2);
  tag("data");
  put_le(out, data_bytes, 4);
  for (const float sample : samples) {
    if (encoding == 3) {
      put_le(out, std::bit_cast<std::uint32_t>(sample), 4);
    } else {
      // Clamping comes first because converting a float outside the integer's range is undefined.
      // The cast cuts toward zero: 0.5 becomes 16383, and -1 becomes -32767.
      const auto value = static_cast<std::int16_t>(std::clamp(sample, -1.0F, 1.0F) * 32767.0F);
      put_le(out, static_cast<std::uint16_t>(value), 2);
    }
  }
  return out;
}

}  // namespace

std::vector<std::uint8_t> encode_float_wav(AudioFormat format, const std::vector<float>& samples) {
  return encode_wav(format, 3, 32, samples);
}

std::vector<std::uint8_t> encode_pcm16_wav(AudioFormat format, const std::vector<float>& samples) {
  return encode_wav(format, 1, 16, samples);
}

void WavFileAudio::set_microphone(std::optional<WavMicrophone> microphone) {
  const std::lock_guard lock(mutex_);
  microphone_ = std::move(microphone);
}

void WavFileAudio::set_speaker(std::optional<std::filesystem::path> folder) {
  const std::lock_guard lock(mutex_);
  speaker_ = std::move(folder);
}

std::unique_ptr<AudioInputDevice> WavFileAudio::default_input() {
  const std::lock_guard lock(mutex_);
  if (!microphone_) return nullptr;
  return std::make_unique<WavInputDevice>(*microphone_);
}

std::unique_ptr<AudioOutputDevice> WavFileAudio::default_output() {
  const std::lock_guard lock(mutex_);
  ++output_requests_;
  changed_.notify_all();
  if (!speaker_) return nullptr;
  return std::make_unique<WavOutputDevice>(*this);
}

void WavFileAudio::record(AudioFormat format, std::vector<float> samples) {
  const std::lock_guard lock(mutex_);
  PlayedSound sound{format, std::move(samples), {}};
  if (speaker_) {
    // The number is the sound's index in played(), starting at 0; the lock keeps two sinks from
    // taking the same one. Without a speaker the sound is still kept, with an empty path.
    sound.file = *speaker_ / ("played-" + std::to_string(played_.size()) + ".wav");
    const auto bytes = encode_float_wav(format, sound.samples);
    // The temporary stream is closed at the end of this statement, before the sound is listed, so
    // a woken waiter finds the file already written.
    std::ofstream(sound.file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  played_.push_back(std::move(sound));
  changed_.notify_all();
}

std::vector<PlayedSound> WavFileAudio::played() const {
  const std::lock_guard lock(mutex_);
  return played_;
}

std::vector<PlayedSound> WavFileAudio::wait_for_played(std::size_t count,
                                                       std::chrono::milliseconds patience) const {
  std::unique_lock lock(mutex_);
  // The predicate also counts sounds recorded before the call. A timeout is not reported, so
  // callers have to check the size of the result.
  changed_.wait_for(lock, patience, [&] { return played_.size() >= count; });
  return played_;
}

std::size_t WavFileAudio::output_requests() const {
  const std::lock_guard lock(mutex_);
  return output_requests_;
}

}  // namespace zb::platform::testing
