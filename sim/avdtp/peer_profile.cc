/*
 * Builds the stock phone and headset profiles and turns a SEP's settings into the capabilities it
 * offers. Both profiles share the SBC octets from TypicalSbcInfo, and fields not set here keep
 * their header defaults.
 */
#include "sim/avdtp/peer_profile.h"

namespace sim::avdtp {

Capabilities SepConfig::capabilities() const {
  Capabilities caps;
  caps.media_transport = true;
  // The codec octets go in as configured, unchecked, so a profile can offer odd ones.
  caps.codec = MediaCodec{media_type, codec_type, codec_info};
  if (scms_t) caps.cp_types.push_back(kCpScmsT);
  caps.delay_reporting = delay_reporting;
  return caps;
}

std::vector<uint8_t> TypicalSbcInfo() {
  SbcInfo s;
  s.frequencies = SbcInfo::k44100 | SbcInfo::k48000;
  s.modes = SbcInfo::kMono | SbcInfo::kDual | SbcInfo::kStereo | SbcInfo::kJointStereo;
  s.blocks = SbcInfo::kBlocks4 | SbcInfo::kBlocks8 | SbcInfo::kBlocks12 | SbcInfo::kBlocks16;
  s.subbands = SbcInfo::kSubbands4 | SbcInfo::kSubbands8;
  s.allocations = SbcInfo::kSnr | SbcInfo::kLoudness;
  s.min_bitpool = 2;
  s.max_bitpool = 53;
  const auto octets = s.ToOctets();
  return {octets.begin(), octets.end()};
}

PeerProfile PhoneProfile() {
  PeerProfile p;
  p.name = "phone";
  p.seps.push_back(SepConfig{.seid = 1, .role = SepRole::kSource, .codec_info = TypicalSbcInfo()});
  p.sends_discover = true;
  p.start_when_open = true;
  return p;
}

PeerProfile HeadsetProfile() {
  PeerProfile p;
  p.name = "headset";
  // Designated initialisers must follow the declaration order of SepConfig, so scms_t has to come
  // after codec_info.
  p.seps.push_back(SepConfig{.seid = 1, .role = SepRole::kSink, .codec_info = TypicalSbcInfo(), .scms_t = true});
  p.sends_discover = true;
  p.start_when_open = false;
  return p;
}

}  // namespace sim::avdtp
