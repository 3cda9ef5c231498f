// A recording stand-in for the control device's SinkStream: a queue of
// pending reads that delivered PCM completes, oldest first.
#pragma once

#include <vector>

#include "driver/core/sink_stream.h"

namespace fake_sink_stream {

struct Completion {
  ULONG requested;           // length of the read
  std::vector<UCHAR> bytes;  // what completed it
};

// Control device present, no reads pending, nothing recorded.
void reset();
void set_control_device(bool present);
void post_reads(unsigned count, ULONG length);
size_t pending();
std::vector<Completion> completed();
// Blocks dropped for want of a read or of the control device.
unsigned dropped();

}  // namespace fake_sink_stream
