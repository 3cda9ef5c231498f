/*
 * Builds a simulated remote from its kind: an identity saying what it offers over the air, paired
 * with an AVDTP profile holding its stream endpoints. The two must agree, so each branch sets
 * both. An unknown kind yields null, which callers must check before use.
 */
#include "tools/cvnsim/remotes.h"

#include "sim/avdtp/peer_profile.h"

namespace cvnsim {

std::unique_ptr<sim::AvdtpRemote> MakeRemote(const std::string& kind, bool looks_up_pc, uint8_t rates_and_modes) {
  sim::RemoteIdentity id;
  id.looks_up_pc = looks_up_pc;
  id.lmp_features = LMP_EDR_ACL_2M | LMP_EDR_ACL_3M;
  if (kind == "phone") {
    id.address = kPhoneAddress;
    id.name = "Virtual Phone";
    id.class_of_device = sim::kCodSmartphone;
    id.offers_audio_source = true;
    auto profile = sim::avdtp::PhoneProfile();
    // Only the phone honours this override; zero keeps the profile's own octet.
    if (rates_and_modes != 0) profile.seps[0].codec_info[0] = rates_and_modes;
    return std::make_unique<sim::AvdtpRemote>(id, profile);
  }
  if (kind == "headset") {
    id.address = kHeadsetAddress;
    id.name = "Virtual Headset";
    id.class_of_device = sim::kCodHeadset;
    id.offers_audio_sink = true;
    auto profile = sim::avdtp::HeadsetProfile();
    profile.mtu = 1021;  // takes full EDR 3 Mb/s packets
    return std::make_unique<sim::AvdtpRemote>(id, profile);
  }
  if (kind == "both") {
    id.address = kBothAddress;
    id.name = "Virtual Phone Speaker";
    id.class_of_device = sim::kCodSmartphone;
    id.offers_audio_source = id.offers_audio_sink = true;
    auto profile = sim::avdtp::PhoneProfile();
    // Appended after the phone's own endpoints, so the existing entries keep their positions and
    // the sink comes last.
    profile.seps.push_back(
        sim::avdtp::SepConfig{.seid = 2, .role = sim::avdtp::SepRole::kSink, .codec_info = sim::avdtp::TypicalSbcInfo()});
    return std::make_unique<sim::AvdtpRemote>(id, profile);
  }
  return nullptr;
}

}  // namespace cvnsim
