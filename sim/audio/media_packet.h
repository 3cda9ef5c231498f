// A2DP SBC media packets: RTP header, content-protection header when the
// stream uses SCMS-T, SBC payload header, then the frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim::audio {

constexpr size_t kRtpHeaderSize = 12;
constexpr uint8_t kRtpVersion = 2;
constexpr uint8_t kRtpPayloadType = 96;  // dynamic, as A2DP sources send it
constexpr uint8_t kRtpPaddingBit = 0x20;
constexpr uint8_t kRtpExtensionBit = 0x10;
constexpr uint8_t kRtpCsrcCountMask = 0x0F;
constexpr size_t kRtpCsrcSize = 4;
constexpr size_t kRtpExtensionHeaderSize = 4;
constexpr size_t kCpHeaderSize = 1;
constexpr size_t kPayloadHeaderSize = 1;
// SBC payload header: fragmentation flags and the frame count.
constexpr uint8_t kPayloadFragmented = 0x80;
constexpr uint8_t kPayloadStarting = 0x40;
constexpr uint8_t kPayloadLast = 0x20;
constexpr uint8_t kPayloadFrameCountMask = 0x0F;
// The payload header counts frames in four bits.
constexpr int kMaxFramesPerPacket = 15;

struct MediaPacket {
  std::vector<uint8_t> bytes;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  int frames = 0;
  uint32_t samples = 0;  // per channel: what the packet adds to the audio clock
};

}  // namespace sim::audio
