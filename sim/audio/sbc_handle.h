// One libsbc codec instance, set up from a stream configuration.
#pragma once

#include <sbc/sbc.h>

#include "sim/audio/sbc_config.h"

namespace sim::audio {

class SbcHandle {
 public:
  SbcHandle() = default;
  ~SbcHandle();
  SbcHandle(const SbcHandle&) = delete;
  SbcHandle& operator=(const SbcHandle&) = delete;

  // (Re)initialises the codec for `config` at `bitpool`; false when libsbc refuses.
  bool init(const SbcConfig& config, int bitpool);
  sbc_t* get() { return &sbc_; }

 private:
  sbc_t sbc_ = {};
  bool live_ = false;
};

}  // namespace sim::audio
