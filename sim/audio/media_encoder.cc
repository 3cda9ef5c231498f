/*
 * Turns interleaved 16-bit PCM into RTP packets of SBC frames and works out when each packet is
 * due. Creation checks the options first, because the constructor's packet arithmetic relies on
 * them, and only then sets up libsbc. PCM gathers in one queue through push(); pop(), flush() and
 * next_packet() all draw on it through encode(), which alone advances the sequence number and
 * timestamp. Pacer shares no state with the encoder: the caller passes it each packet's sample
 * count.
 */
#include "sim/audio/media_encoder.h"

#include <algorithm>

namespace sim::audio {
namespace {

constexpr uint64_t kNsPerSecond = 1'000'000'000;

void set_error(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

void put_be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void put_be32(uint8_t* p, uint32_t v) {
  put_be16(p, static_cast<uint16_t>(v >> 16));
  put_be16(p + 2, static_cast<uint16_t>(v));
}

// Returns an empty string when the options are usable. Validity comes first because the later
// checks compute with the configuration.
std::string check_options(const SbcEncoderOptions& o) {
  if (!o.config.valid()) return "invalid SBC configuration";
  if (o.bitpool < o.config.min_bitpool || o.bitpool > o.config.max_bitpool)
    return "bitpool " + std::to_string(o.bitpool) + " outside the configured range";
  if (o.bitpool > o.config.frame_bitpool_limit())
    return "bitpool " + std::to_string(o.bitpool) + " above what an SBC frame of this mode carries";
  if (o.max_frames_per_packet < 1 || o.max_frames_per_packet > kMaxFramesPerPacket)
    return "frames per packet must be 1.." + std::to_string(kMaxFramesPerPacket);
  const size_t header = kRtpHeaderSize + (o.content_protection ? kCpHeaderSize : 0) + kPayloadHeaderSize;
  // Guarantees room for one frame, so the constructor's unsigned subtraction cannot wrap and a
  // packet holds at least one frame.
  if (header + o.config.frame_length(o.bitpool) > o.mtu)
    return "MTU " + std::to_string(o.mtu) + " too small for one frame";
  return {};
}

}  // namespace

std::unique_ptr<SbcMediaEncoder> SbcMediaEncoder::create(const SbcEncoderOptions& options, std::string* error) {
  if (std::string problem = check_options(options); !problem.empty()) {
    set_error(error, problem);
    return nullptr;
  }
  std::unique_ptr<SbcMediaEncoder> encoder(new SbcMediaEncoder(options));
  if (!encoder->sbc_.init(options.config, options.bitpool)) {
    set_error(error, "libsbc refused the configuration");
    return nullptr;
  }
  return encoder;
}

SbcMediaEncoder::SbcMediaEncoder(const SbcEncoderOptions& options)
    : options_(options), sequence_(options.first_sequence), timestamp_(options.first_timestamp) {
  frame_length_ = options_.config.frame_length(options_.bitpool);
  // With the defaults, 16 blocks, 8 subbands and bitpool 53 in joint stereo give 119-octet frames:
  // (672 - 13) / 119 leaves 5 per packet.
  const size_t fit = (options_.mtu - header_length()) / frame_length_;
  frames_per_packet_ = static_cast<int>(std::min<size_t>(fit, static_cast<size_t>(options_.max_frames_per_packet)));
}

size_t SbcMediaEncoder::header_length() const {
  return kRtpHeaderSize + (options_.content_protection ? kCpHeaderSize : 0) + kPayloadHeaderSize;
}

uint32_t SbcMediaEncoder::samples_per_packet() const {
  return static_cast<uint32_t>(frames_per_packet_ * options_.config.samples_per_frame());
}

size_t SbcMediaEncoder::pending_frames() const {
  // Counts values of all channels, 256 for a stereo frame of 128 samples; the division below
  // ignores an incomplete last frame.
  const size_t samples_per_frame = options_.config.codesize() / sizeof(int16_t);
  return (pending_.size() - pending_start_) / samples_per_frame;
}

void SbcMediaEncoder::push(std::span<const int16_t> pcm) {
  // Compacting only once half the queue is consumed keeps the cost of moving the remainder in
  // proportion to the PCM already encoded.
  if (pending_start_ > 0 && pending_start_ >= pending_.size() / 2) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(pending_start_));
    pending_start_ = 0;
  }
  pending_.insert(pending_.end(), pcm.begin(), pcm.end());
}

std::optional<MediaPacket> SbcMediaEncoder::pop() {
  if (pending_frames() < static_cast<size_t>(frames_per_packet_)) return std::nullopt;
  return encode(frames_per_packet_);
}

std::optional<MediaPacket> SbcMediaEncoder::flush() {
  const size_t samples_per_frame = options_.config.codesize() / sizeof(int16_t);
  const size_t left = pending_.size() - pending_start_;
  if (left == 0) return std::nullopt;
  // Rounds up to whole frames with zeros: 300 stereo values left become 512 when a frame takes
  // 256.
  pending_.resize(pending_start_ + (left + samples_per_frame - 1) / samples_per_frame * samples_per_frame, 0);
  return encode(static_cast<int>(std::min(pending_frames(), static_cast<size_t>(frames_per_packet_))));
}

std::optional<MediaPacket> SbcMediaEncoder::next_packet(PcmSource& source) {
  const size_t channels = static_cast<size_t>(options_.config.channels());
  packet_pcm_.resize(samples_per_packet() * channels);
  const size_t frames = source.read(packet_pcm_);
  push(std::span<const int16_t>(packet_pcm_.data(), frames * channels));
  // A short read can leave too little for pop(); flush() then pads and sends the remainder.
  if (std::optional<MediaPacket> packet = pop()) return packet;
  return flush();
}

// The caller must ensure that this many whole frames are queued; nothing here checks it.
std::optional<MediaPacket> SbcMediaEncoder::encode(int frames) {
  const size_t header = header_length();
  const size_t codesize = options_.config.codesize();
  MediaPacket packet;
  packet.bytes.resize(header + static_cast<size_t>(frames) * frame_length_);
  size_t offset = header;
  for (int i = 0; i < frames; ++i) {
    const int16_t* input = pending_.data() + pending_start_;
    ssize_t written = 0;
    const ssize_t used =
        sbc_encode(sbc_.get(), input, codesize, packet.bytes.data() + offset, packet.bytes.size() - offset, &written);
    // Advances before the result is checked, so a refused frame is not tried again. The packet's
    // earlier frames are dropped with it, while sequence and timestamp stay unchanged.
    pending_start_ += codesize / sizeof(int16_t);
    if (used != static_cast<ssize_t>(codesize) || written != static_cast<ssize_t>(frame_length_)) {
      ++encode_failures_;
      return std::nullopt;
    }
    offset += frame_length_;
  }
  uint8_t* b = packet.bytes.data();
  b[0] = kRtpVersion << 6;  // no padding, no extension, no CSRC
  b[1] = kRtpPayloadType;   // marker clear
  put_be16(b + 2, sequence_);
  put_be32(b + 4, timestamp_);
  put_be32(b + 8, options_.ssrc);
  if (options_.content_protection) b[kRtpHeaderSize] = options_.cp_header;
  // The last header octet, at index 12 or, with content protection, 13. At most 15 frames fit the
  // low four bits, leaving the fragmentation flags clear.
  b[header - 1] = static_cast<uint8_t>(frames);  // not fragmented
  packet.sequence = sequence_;
  packet.timestamp = timestamp_;
  packet.frames = frames;
  packet.samples = static_cast<uint32_t>(frames * options_.config.samples_per_frame());
  ++sequence_;
  // Counts samples per channel, so 5 frames of 128 add 640; both counters wrap as unsigned
  // integers.
  timestamp_ += packet.samples;
  return packet;
}

uint64_t Pacer::due_ns(uint64_t samples) const {
  // Split so that the product never overflows: whole seconds, then the rest.
  const uint64_t seconds = samples / rate_;
  const uint64_t rest = samples % rate_;
  // Adding rate_ - 1 rounds up, so a packet is never due early: 640 samples at 44100 Hz give
  // 14512472 ns, not 14512471.
  return seconds * kNsPerSecond + (rest * kNsPerSecond + rate_ - 1) / rate_;
}

}  // namespace sim::audio
