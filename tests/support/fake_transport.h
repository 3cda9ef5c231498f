// A recording stand-in for the L2CAP send of the transport.
#pragma once

#include <vector>

#include "driver/transport/bth_l2cap.h"

namespace fake_transport {

struct Sent {
  BthConnection* connection;
  std::vector<UCHAR> bytes;
  bool synchronous;
};

std::vector<Sent>& sent();
// The n-th send from now (1 = the next) is refused; 0 refuses none.
void refuse_nth(unsigned n);
void reset();

}  // namespace fake_transport
