/*
 * Owns the lifetime of one libsbc codec state: live_ records whether sbc_init succeeded, so
 * sbc_finish runs once per successful init.
 */
#include "sim/audio/sbc_handle.h"

#include <bit>

namespace sim::audio {

// PCM is handed to libsbc as native 16-bit samples and declared little-endian.
static_assert(std::endian::native == std::endian::little);

SbcHandle::~SbcHandle() {
  if (live_) sbc_finish(&sbc_);
}

bool SbcHandle::init(const SbcConfig& config, int bitpool) {
  if (live_) sbc_finish(&sbc_);
  live_ = sbc_init(&sbc_, 0) == 0;
  if (!live_) return false;
  // Set after sbc_init, which fills in its own defaults. Frequency and mode enums already hold
  // libsbc's codes; 16 blocks become code 3.
  sbc_.frequency = static_cast<uint8_t>(config.frequency);
  sbc_.mode = static_cast<uint8_t>(config.mode);
  sbc_.blocks = static_cast<uint8_t>(config.blocks / 4 - 1);
  sbc_.subbands = config.subbands == 8 ? SBC_SB_8 : SBC_SB_4;
  sbc_.allocation = config.allocation == SbcAllocation::kSnr ? SBC_AM_SNR : SBC_AM_LOUDNESS;
  sbc_.bitpool = static_cast<uint8_t>(bitpool);
  sbc_.endian = SBC_LE;
  return true;
}

}  // namespace sim::audio
