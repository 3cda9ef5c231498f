// The seams between a virtual remote device's AVDTP peer and the world around it: the
// L2CAP channels it talks over and the clock that times its delays.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace sim::avdtp {

// AVDTP runs both of its channels on one PSM: the first channel opened on it is signalling,
// the next one is the stream's media transport.
inline constexpr uint16_t kAvdtpPsm = 0x0019;

enum class Channel : uint8_t { kSignalling, kMedia };

const char* ChannelName(Channel channel);

// What the peer asks of the radio side. Contract:
// - send() hands one L2CAP SDU to the channel; it must not call back into the peer before it
//   returns (deliveries arrive later through Peer::on_packet of the other side).
// - open_channel() asks to open an L2CAP channel on kAvdtpPsm; the outcome comes later through
//   Peer::on_channel_open (never from inside the call).
// - close_channel() is the peer's own disconnect: the peer treats the channel as gone at once
//   and gets no on_channel_closed for it.
// - out_mtu() is the MTU the other side accepts on the channel (0 while it is not open).
struct PeerLink {
  virtual ~PeerLink() = default;
  virtual void send(Channel channel, std::span<const uint8_t> packet) = 0;
  virtual void open_channel(Channel channel) = 0;
  virtual void close_channel(Channel channel) = 0;
  virtual uint16_t out_mtu(Channel channel) = 0;
};

// Virtual time for delays. Tasks scheduled with the same due time must run in the order they
// were scheduled (answers are queued this way and must stay in order).
struct PeerClock {
  virtual ~PeerClock() = default;
  virtual uint64_t now_ns() = 0;
  virtual void schedule(uint64_t delay_ns, std::function<void()> task) = 0;
};

}  // namespace sim::avdtp
