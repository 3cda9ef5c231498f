// The virtual phone and headset of cvnsim.
#pragma once

#include <memory>
#include <string>

#include "sim/remotes/avdtp_remote.h"

namespace cvnsim {

constexpr BTH_ADDR kPhoneAddress = 0x5C5181A1B2C3;
constexpr BTH_ADDR kHeadsetAddress = 0x0025DB112233;
constexpr BTH_ADDR kBothAddress = 0x5C5181A1B2C4;

// phone: an audio source (the PC is its sink); headset: an audio sink;
// both: a phone that is also a speaker, offering both services (a source
// SEP 1 and a sink SEP 2), so the PC has a device of each role for it.
std::unique_ptr<sim::AvdtpRemote> MakeRemote(const std::string& kind);

}  // namespace cvnsim
