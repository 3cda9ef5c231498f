// The virtual phone and headset of cvnsim.
#pragma once

#include <memory>
#include <string>

#include "sim/remotes/avdtp_remote.h"

namespace cvnsim {

constexpr BTH_ADDR kPhoneAddress = 0x5C5181A1B2C3;
constexpr BTH_ADDR kHeadsetAddress = 0x0025DB112233;

// phone: an audio source (the PC is its sink); headset: an audio sink.
// looks_up_pc: the remote finds the PC's record by SDP before it connects
// (as real devices do; the PC has records only while its audio service runs).
std::unique_ptr<sim::AvdtpRemote> MakeRemote(const std::string& kind, bool looks_up_pc = false);

}  // namespace cvnsim
