// SBC streams for media path tests, fuzzing and benchmarks: a role context
// whose codec is set up as a codec reset leaves it, real SBC frames from
// libsbc, and media packets built around them.
#pragma once

#include <sbc/sbc.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <vector>

#include "driver/a2dp/a2dp_context.h"

namespace sbc_media {

using Bytes = std::vector<UCHAR>;

// Handle codes as the SBC frame header carries them.
struct Config {
  UCHAR frequency;
  UCHAR mode;
  UCHAR blocks;
  UCHAR subbands;
  UCHAR allocation;
  UCHAR bitpool;
};

// 44.1 kHz, joint stereo, 16 blocks, 8 subbands: 119-octet frames, 512 PCM octets.
constexpr Config kHighQuality{SBC_FREQ_44100, SBC_MODE_JOINT_STEREO, SBC_BLK_16, SBC_SB_8, SBC_AM_LOUDNESS, 53};

inline Config WithBitpool(Config c, UCHAR bitpool) {
  c.bitpool = bitpool;
  return c;
}

inline void Apply(sbc_t* handle, const Config& c) {
  handle->frequency = c.frequency;
  handle->mode = c.mode;
  handle->blocks = c.blocks;
  handle->subbands = c.subbands;
  handle->allocation = c.allocation;
  handle->bitpool = c.bitpool;
  handle->endian = SBC_LE;
}

inline unsigned Channels(const Config& c) { return c.mode == SBC_MODE_MONO ? 1 : 2; }

// A role context with its codec context, configured for one stream.
class ConfiguredContext {
 public:
  ConfiguredContext(const Config& config, bool content_protection)
      : codec_(std::make_unique<A2dpCodecContext>()), context_(std::make_unique<A2dpContext>()) {
    sbc_init(&codec_->Handle, 0);
    Apply(&codec_->Handle, config);
    codec_->CodecReady = 1;
    codec_->Codesize = static_cast<USHORT>(sbc_get_codesize(&codec_->Handle));
    codec_->WriteOffset = content_protection ? 14 : 13;
    context_->Codec = codec_.get();
    context_->ContentProtectionActive = content_protection;
    context_->State = A2DP_STATE_STREAMING;
  }
  ~ConfiguredContext() { sbc_finish(&codec_->Handle); }
  ConfiguredContext(const ConfiguredContext&) = delete;
  ConfiguredContext& operator=(const ConfiguredContext&) = delete;

  A2dpContext* context() { return context_.get(); }
  A2dpCodecContext* codec() { return codec_.get(); }

 private:
  // Allocated on its own so that a write past the packet buffer leaves the object.
  std::unique_ptr<A2dpCodecContext> codec_;
  std::unique_ptr<A2dpContext> context_;
};

// Music-like PCM: two tones per channel and a little deterministic noise.
inline Bytes Tone(size_t octets, unsigned channels, unsigned seed = 1) {
  Bytes pcm(octets & ~size_t{1});
  unsigned noise = seed * 2654435761u;
  for (size_t i = 0; i < pcm.size() / 2; ++i) {
    const double t = static_cast<double>(i / channels) / 44100.0;
    const unsigned ch = static_cast<unsigned>(i % channels);
    noise = noise * 1103515245u + 12345u;
    const double v = 9000 * std::sin(2 * std::numbers::pi * (440 + 110 * ch) * t) +
                     4000 * std::sin(2 * std::numbers::pi * 3150 * t) +
                     static_cast<double>(static_cast<int>(noise >> 20) - 2048);
    const auto s = static_cast<int16_t>(v);
    pcm[2 * i] = static_cast<UCHAR>(s & 0xFF);
    pcm[2 * i + 1] = static_cast<UCHAR>((s >> 8) & 0xFF);
  }
  return pcm;
}

// The render endpoint's two channels as a mono stream carries them: the mean
// of each left and right pair, rounded down.
inline Bytes MixToMono(const Bytes& stereo) {
  Bytes mono(stereo.size() / 2);
  for (size_t i = 0; i + 1 < mono.size(); i += 2) {
    const auto left = static_cast<int16_t>(stereo[2 * i] | stereo[2 * i + 1] << 8);
    const auto right = static_cast<int16_t>(stereo[2 * i + 2] | stereo[2 * i + 3] << 8);
    const int mean = (left + right) >> 1;
    mono[i] = static_cast<UCHAR>(mean & 0xFF);
    mono[i + 1] = static_cast<UCHAR>((mean >> 8) & 0xFF);
  }
  return mono;
}

// libsbc on its own, as a remote device or a reference would run it.
class Codec {
 public:
  explicit Codec(const Config& config) {
    sbc_init(&handle_, 0);
    Apply(&handle_, config);
  }
  ~Codec() { sbc_finish(&handle_); }
  Codec(const Codec&) = delete;
  Codec& operator=(const Codec&) = delete;

  size_t codesize() { return sbc_get_codesize(&handle_); }

  // One frame per codesize octets of pcm; a short tail is not encoded.
  std::vector<Bytes> Encode(const Bytes& pcm) {
    std::vector<Bytes> frames;
    const size_t n = codesize();
    for (size_t p = 0; p + n <= pcm.size(); p += n) {
      Bytes frame(1024);
      ssize_t written = 0;
      if (sbc_encode(&handle_, pcm.data() + p, n, frame.data(), frame.size(), &written) <= 0) break;
      frame.resize(static_cast<size_t>(written));
      frames.push_back(std::move(frame));
    }
    return frames;
  }

  // The PCM of one frame, empty when it fails to decode.
  Bytes Decode(const Bytes& frame) {
    Bytes pcm(512);
    size_t written = 0;
    if (sbc_decode(&handle_, frame.data(), frame.size(), pcm.data(), pcm.size(), &written) <= 0) return {};
    pcm.resize(written);
    return pcm;
  }

 private:
  sbc_t handle_{};
};

struct PacketHeader {
  USHORT sequence = 0;
  ULONG timestamp = 0;
  bool content_protection = false;
  UCHAR payload_header = 0;  // fragmentation bits and frame count
};

// RTP header, optional content-protection octet, SBC payload header.
inline Bytes MediaHeader(const PacketHeader& h) {
  Bytes b = {0x80,
             0x60,  // version 2; payload type 96
             static_cast<UCHAR>(h.sequence >> 8),
             static_cast<UCHAR>(h.sequence),
             static_cast<UCHAR>(h.timestamp >> 24),
             static_cast<UCHAR>(h.timestamp >> 16),
             static_cast<UCHAR>(h.timestamp >> 8),
             static_cast<UCHAR>(h.timestamp),
             0x84,
             0x4D,
             0x00,
             0xA0};  // synchronisation source
  if (h.content_protection) b.push_back(0x02);
  b.push_back(h.payload_header);
  return b;
}

inline Bytes MediaPacket(const PacketHeader& h, const std::vector<Bytes>& frames) {
  Bytes b = MediaHeader(h);
  for (const Bytes& f : frames) b.insert(b.end(), f.begin(), f.end());
  return b;
}

}  // namespace sbc_media
