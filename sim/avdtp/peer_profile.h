// What a virtual remote device is, as far as AVDTP and A2DP go: its stream end points and the
// knobs that make it behave like a particular phone, headset or misbehaving device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/avdtp/capabilities.h"

namespace sim::avdtp {

enum class SepRole : uint8_t { kSource = 0, kSink = 1 };  // the TSEP bit

struct SepConfig {
  uint8_t seid = 1;  // 1..62
  SepRole role = SepRole::kSource;
  uint8_t media_type = kMediaTypeAudio;
  uint8_t codec_type = kCodecSbc;
  // Codec information elements: for SBC the four octets of SbcInfo.
  std::vector<uint8_t> codec_info;
  // Listed as in use by DISCOVER and refusing configuration, as when another device holds it.
  bool in_use = false;
  bool scms_t = false;           // offers SCMS-T content protection
  bool delay_reporting = false;  // offers delay reporting (shown by GET_ALL_CAPABILITIES only)

  Capabilities capabilities() const;
};

// Answer a chosen command with a reject instead of handling it.
struct RejectRule {
  uint8_t signal = 0;
  uint8_t error_code = 0;
  uint8_t category = 0;  // first octet of SET_CONFIGURATION and RECONFIGURE rejects
  bool general = false;  // send a general reject instead (error_code unused)
  uint32_t times = 0;    // reject only the first this many (0: every one)
};

// Stop answering once a chosen command arrives: no answer, no command of its own, ever after.
struct SilenceRule {
  uint8_t signal = 0;
  bool answer_it = false;  // answer that command, then fall silent
};

// Drop the media channel, as a device whose radio link degrades does.
struct MediaDrop {
  enum class Moment : uint8_t {
    kOnOpen,        // as soon as the media channel is up
    kOnStreaming,   // as soon as the stream is streaming
    kAfterPackets,  // after `packets` media packets sent or received
  };
  Moment moment = Moment::kOnStreaming;
  uint32_t packets = 0;
  uint64_t delay_ns = 0;  // after the moment
};

struct PeerProfile {
  std::string name;
  std::vector<SepConfig> seps;
  uint16_t mtu = 672;  // incoming MTU offered on both channels

  // Initiation (start()): open the signalling channel, then DISCOVER unless `sends_discover`
  // is off, in which case the device opens the channel and waits for the other side to drive.
  bool sends_discover = true;
  // Ask with GET_ALL_CAPABILITIES; a general reject makes the device fall back to
  // GET_CAPABILITIES for the rest of the connection.
  bool use_get_all_capabilities = false;
  // Answer GET_ALL_CAPABILITIES (a device of the older protocol general-rejects it).
  bool answers_get_all_capabilities = true;
  // Configure SCMS-T when both sides offer it.
  bool use_scms_t = true;
  // Send START once the stream is open, whichever side set it up.
  bool start_when_open = false;
  // Sink only: send DELAYREPORT with this delay (1/10 ms) once the stream is configured.
  std::optional<uint16_t> delay_report;
  // Accept DELAYREPORT commands (general reject otherwise).
  bool accepts_delay_report = true;
  // Accept the other side's signalling channel.
  bool accepts_connections = true;

  uint64_t answer_delay_ns = 0;    // before each answer to a command
  uint64_t initiate_delay_ns = 0;  // before start() acts
  // Give up on a command unanswered this long (0: wait for ever).
  uint64_t response_timeout_ns = 0;

  std::vector<RejectRule> rejects;
  std::optional<SilenceRule> silence;
  std::optional<MediaDrop> drop_media;
};

// The SBC capability of a typical phone or headset: 44.1 and 48 kHz, every channel mode,
// 4 to 16 blocks, 4 and 8 subbands, both allocations, bitpool 2..53.
std::vector<uint8_t> TypicalSbcInfo();

// A phone that plays to the PC: one SBC source SEP (SEID 1, typical capability, no SCMS-T),
// MTU 672; it opens signalling and sends DISCOVER itself when started, and starts the stream
// once it is open. It also answers when the PC drives.
PeerProfile PhoneProfile();

// A headset or speaker the PC plays to: one SBC sink SEP (SEID 1, typical capability, with
// SCMS-T), MTU 672; it waits for the PC, and when started it initiates up to open and leaves
// START to the source.
PeerProfile HeadsetProfile();

}  // namespace sim::avdtp
