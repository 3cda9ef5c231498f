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
// looks_up_pc: the remote finds the PC's record by SDP before it connects
// (as real devices do; the PC has records only while its audio service runs).
// rates_and_modes: when not 0, the first octet of the phone's SBC
// capabilities (the sampling frequencies and channel modes it offers).
std::unique_ptr<sim::AvdtpRemote> MakeRemote(const std::string& kind, bool looks_up_pc = false,
                                             uint8_t rates_and_modes = 0);

}  // namespace cvnsim
