/*
 * Turns RTP media packets into interleaved PCM and keeps statistics on what was lost and why. A
 * packet passes through find_payload, which strips the headers and padding, then note_sequence,
 * then decode_frames, which walks the SBC frames and asks check_frame for the length of each
 * before libsbc sees it. Decoded samples gather in one buffer until take_pcm hands them over.
 * Frames must match the stream configuration given at creation, while the bitpool may change from
 * frame to frame.
 */
#include "sim/audio/media_decoder.h"

#include <numeric>

namespace sim::audio {
namespace {

constexpr uint8_t kSbcSyncword = 0x9C;
constexpr size_t kSbcFrameHeaderSize = 4;  // syncword, parameters, bitpool, CRC

void set_error(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Appends the nonzero counts only, with a colon before the first and commas between the others.
// FrameDrop counts of 0, 0, 0, 2, 1 give ": truncated 2, decode failed 1", and all zeros append
// nothing. The array index is cast back to the enum, so the counts must be in enum order.
template <typename Reason, size_t N>
void append_reasons(std::string* text, const std::array<uint64_t, N>& counts) {
  bool first = true;
  for (size_t i = 0; i < N; ++i) {
    if (counts[i] == 0) continue;
    *text += first ? ": " : ", ";
    *text += std::string(to_string(static_cast<Reason>(i))) + " " + std::to_string(counts[i]);
    first = false;
  }
}

}  // namespace

const char* to_string(PacketDrop reason) {
  switch (reason) {
    case PacketDrop::kShorterThanRtpHeader:
      return "shorter than RTP header";
    case PacketDrop::kNotRtpVersion2:
      return "not RTP version 2";
    case PacketDrop::kCsrcPastEnd:
      return "CSRC list past end";
    case PacketDrop::kExtensionPastEnd:
      return "RTP extension past end";
    case PacketDrop::kBadPadding:
      return "bad padding";
    case PacketDrop::kNoPayloadHeader:
      return "no payload header";
    case PacketDrop::kFragmented:
      return "fragmented";
    // Listed in place of a default label, so a compiler can still warn when a new reason has no
    // text.
    case PacketDrop::kCount:
      break;
  }
  return "?";
}

const char* to_string(FrameDrop reason) {
  switch (reason) {
    case FrameDrop::kBadSyncword:
      return "bad syncword";
    case FrameDrop::kNotConfigured:
      return "not the configured format";
    case FrameDrop::kBadBitpool:
      return "bad bitpool";
    case FrameDrop::kTruncated:
      return "truncated";
    case FrameDrop::kDecodeFailed:
      return "decode failed";
    case FrameDrop::kCount:
      break;
  }
  return "?";
}

uint64_t DecoderStats::packets_dropped_total() const {
  return std::accumulate(packets_dropped.begin(), packets_dropped.end(), uint64_t{0});
}

uint64_t DecoderStats::frames_dropped_total() const {
  return std::accumulate(frames_dropped.begin(), frames_dropped.end(), uint64_t{0});
}

std::string DecoderStats::describe() const {
  std::string text = "packets " + std::to_string(packets) + " (dropped " + std::to_string(packets_dropped_total());
  append_reasons<PacketDrop>(&text, packets_dropped);
  // The total is decoded plus dropped frames. Frames lying behind a point where the packet was
  // abandoned were never seen and are not in it.
  text += "), frames " + std::to_string(frames_decoded + frames_dropped_total()) + " (dropped " +
          std::to_string(frames_dropped_total());
  append_reasons<FrameDrop>(&text, frames_dropped);
  text += "), sequence gaps " + std::to_string(sequence_gaps) + ", frame count mismatches " +
          std::to_string(frame_count_mismatches);
  return text;
}

std::unique_ptr<SbcMediaDecoder> SbcMediaDecoder::create(const SbcConfig& config, bool content_protection,
                                                         std::string* error) {
  if (!config.valid()) {
    set_error(error, "invalid SBC configuration");
    return nullptr;
  }
  std::unique_ptr<SbcMediaDecoder> decoder(new SbcMediaDecoder(config, content_protection));
  // Runs after the validity check, so libsbc is not set up from an invalid configuration. If it
  // refuses, the half-built decoder is destroyed on return.
  if (!decoder->sbc_.init(config, config.max_bitpool)) {
    set_error(error, "libsbc refused the configuration");
    return nullptr;
  }
  return decoder;
}

std::vector<int16_t> SbcMediaDecoder::take_pcm() {
  std::vector<int16_t> out;
  out.swap(pcm_);
  return out;
}

void SbcMediaDecoder::take_pcm(std::vector<int16_t>* pcm) {
  // Clearing before the swap matters: the caller's old samples would otherwise become the start of
  // the decoder's next output. The cleared vector normally keeps its capacity, which saves
  // allocations when the same one is passed each time.
  pcm->clear();
  pcm->swap(pcm_);
}

void SbcMediaDecoder::receive(std::span<const uint8_t> packet) {
  ++stats_.packets;
  const std::optional<Payload> payload = find_payload(packet);
  if (!payload) return;
  // Reading octets 2 and 3 relies on find_payload having accepted the packet's length. A
  // fragmented packet is noted before it is dropped, so it leaves no gap. A packet that
  // find_payload rejects is not noted, so the next good one normally counts as a gap.
  note_sequence(be16(&packet[2]));
  if (payload->header & kPayloadFragmented) {
    ++stats_.packets_dropped[static_cast<size_t>(PacketDrop::kFragmented)];
    return;
  }
  decode_frames(packet.subspan(payload->start, payload->end - payload->start),
                payload->header & kPayloadFrameCountMask);
}

std::optional<SbcMediaDecoder::Payload> SbcMediaDecoder::find_payload(std::span<const uint8_t> packet) {
  auto drop = [this](PacketDrop reason) -> std::optional<Payload> {
    ++stats_.packets_dropped[static_cast<size_t>(reason)];
    return std::nullopt;
  };
  if (packet.size() < kRtpHeaderSize) return drop(PacketDrop::kShorterThanRtpHeader);
  if (packet[0] >> 6 != kRtpVersion) return drop(PacketDrop::kNotRtpVersion2);
  size_t end = packet.size();
  // Padding is removed first, so that the later checks measure against the end of the real
  // content. The last octet holds the padding length and counts itself, which is why zero is
  // invalid. The limit keeps the end from moving into the fixed header.
  if (packet[0] & kRtpPaddingBit) {
    const size_t padding = packet.back();
    if (padding == 0 || padding > end - kRtpHeaderSize) return drop(PacketDrop::kBadPadding);
    end -= padding;
  }
  size_t offset = kRtpHeaderSize + kRtpCsrcSize * (packet[0] & kRtpCsrcCountMask);
  // Must come before the subtractions below: they are unsigned, and an offset past the end would
  // wrap to a huge remaining length.
  if (offset > end) return drop(PacketDrop::kCsrcPastEnd);
  if (packet[0] & kRtpExtensionBit) {
    if (end - offset < kRtpExtensionHeaderSize) return drop(PacketDrop::kExtensionPastEnd);
    // The extension length is in 32-bit words and leaves out its own header. A value of 3
    // therefore skips 12 octets beyond that header.
    const size_t words = be16(&packet[offset + 2]);
    if (end - offset - kRtpExtensionHeaderSize < 4 * words) return drop(PacketDrop::kExtensionPastEnd);
    offset += kRtpExtensionHeaderSize + 4 * words;
  }
  const size_t headers = (content_protection_ ? kCpHeaderSize : 0) + kPayloadHeaderSize;
  if (end - offset < headers) return drop(PacketDrop::kNoPayloadHeader);
  offset += headers;
  // The payload header is the last octet before the frames, with or without the content protection
  // octet in front of it.
  return Payload{offset, end, packet[offset - 1]};
}

void SbcMediaDecoder::note_sequence(uint16_t sequence) {
  // The first packet has no expectation and cannot be a gap. A jump counts once however many
  // packets are missing: expecting 10 and getting 15 adds one. The 16-bit cast makes 0 follow
  // 65535.
  if (expected_sequence_ && *expected_sequence_ != sequence) ++stats_.sequence_gaps;
  expected_sequence_ = static_cast<uint16_t>(sequence + 1);
}

// The caller must pass at least one octet, since even a short frame has its first octet read to
// choose the reason.
std::optional<size_t> SbcMediaDecoder::check_frame(std::span<const uint8_t> frame, FrameDrop* reason) {
  if (frame.size() < kSbcFrameHeaderSize) {
    *reason = frame[0] == kSbcSyncword ? FrameDrop::kTruncated : FrameDrop::kBadSyncword;
    return std::nullopt;
  }
  if (frame[0] != kSbcSyncword) {
    *reason = FrameDrop::kBadSyncword;
    return std::nullopt;
  }
  // Parameters octet: frequency 7..6, blocks 5..4, mode 3..2, allocation 1, subbands 0.
  const uint8_t p = frame[1];
  // Starts from the configuration and overwrites only the fields compared below. For a parameters
  // octet of 0xBD the fields are frequency 2, 16 blocks, mode 3 and 8 subbands. The allocation bit
  // is not compared.
  SbcConfig header = config_;
  header.frequency = static_cast<SbcFrequency>(p >> 6);
  header.blocks = 4 * (((p >> 4) & 3) + 1);
  header.mode = static_cast<SbcChannelMode>((p >> 2) & 3);
  header.subbands = (p & 1) ? 8 : 4;
  if (header.frequency != config_.frequency || header.blocks != config_.blocks || header.mode != config_.mode ||
      header.subbands != config_.subbands) {
    *reason = FrameDrop::kNotConfigured;
    return std::nullopt;
  }
  const int bitpool = frame[2];
  // The length is computed from the bitpool, so the range is checked first. The limit is what the
  // frame's mode can carry; a value that passes it but lies outside the negotiated range is
  // counted and still accepted.
  if (bitpool < kSbcMinBitpool || bitpool > config_.frame_bitpool_limit()) {
    *reason = FrameDrop::kBadBitpool;
    return std::nullopt;
  }
  const size_t length = config_.frame_length(bitpool);
  if (length > frame.size()) {
    *reason = FrameDrop::kTruncated;
    return std::nullopt;
  }
  stats_.last_bitpool = bitpool;
  if (bitpool < config_.min_bitpool || bitpool > config_.max_bitpool) ++stats_.bitpool_outside_range;
  return length;
}

void SbcMediaDecoder::decode_frames(std::span<const uint8_t> frames, int declared) {
  const size_t codesize = config_.codesize();
  int seen = 0;
  while (!frames.empty()) {
    // Counted before the check, so a frame that ends the packet is included. If the header
    // declares 5 frames and the third has a bad syncword, 3 were seen and the packet adds one
    // mismatch.
    ++seen;
    FrameDrop reason = FrameDrop::kBadSyncword;
    const std::optional<size_t> length = check_frame(frames, &reason);
    if (!length) {  // the next frame cannot be found: the rest of the packet goes
      ++stats_.frames_dropped[static_cast<size_t>(reason)];
      break;
    }
    const size_t before = pcm_.size();
    // The code size is in octets and the buffer in samples. Growing may move the buffer, so the
    // output pointer is taken only afterwards.
    pcm_.resize(before + codesize / sizeof(int16_t));
    size_t written = 0;
    const ssize_t used = sbc_decode(sbc_.get(), frames.data(), *length, pcm_.data() + before, codesize, &written);
    if (used <= 0 || written != codesize) {
      // Cuts the buffer back so that no partial or zero-filled frame reaches the listener.
      pcm_.resize(before);
      ++stats_.frames_dropped[static_cast<size_t>(FrameDrop::kDecodeFailed)];
    } else {
      ++stats_.frames_decoded;
      stats_.samples_decoded += static_cast<uint64_t>(config_.samples_per_frame());
    }
    // Advances by the length from the header even after a failed decode, which is how the next
    // frame can still be tried.
    frames = frames.subspan(*length);
  }
  if (seen != declared) ++stats_.frame_count_mismatches;
}

}  // namespace sim::audio
