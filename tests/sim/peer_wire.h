// Two AVDTP peers back to back: an in-memory L2CAP link and a virtual clock, with every packet
// captured so tests can look at the bytes.
#pragma once

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "sim/avdtp/peer.h"

namespace sim::avdtp::testing {

using Bytes = std::vector<uint8_t>;

inline constexpr uint64_t kMs = 1'000'000;

class FakeClock : public PeerClock {
 public:
  uint64_t now_ns() override { return now_; }
  void schedule(uint64_t delay_ns, std::function<void()> task) override {
    tasks_.emplace(std::pair{now_ + delay_ns, seq_++}, std::move(task));
  }
  // Runs what is due up to `deadline` in due order, then stands at the deadline.
  void RunUntil(uint64_t deadline) {
    while (!tasks_.empty() && tasks_.begin()->first.first <= deadline) {
      auto it = tasks_.begin();
      now_ = std::max(now_, it->first.first);
      auto task = std::move(it->second);
      tasks_.erase(it);
      task();
    }
    now_ = std::max(now_, deadline);
  }
  void RunUntilIdle() { RunUntil(now_); }
  // Runs the next task alone; false when there is none.
  bool RunOne() {
    if (tasks_.empty()) return false;
    auto it = tasks_.begin();
    now_ = std::max(now_, it->first.first);
    auto task = std::move(it->second);
    tasks_.erase(it);
    task();
    return true;
  }
  void RunFor(uint64_t ns) { RunUntil(now_ + ns); }
  // Runs until nothing is scheduled, however far ahead.
  void RunAll() {
    while (!tasks_.empty()) RunUntil(tasks_.begin()->first.first);
  }

 private:
  uint64_t now_ = 0;
  uint64_t seq_ = 0;
  std::map<std::pair<uint64_t, uint64_t>, std::function<void()>> tasks_;
};

struct Captured {
  int from;  // 0 or 1
  Channel channel;
  Bytes bytes;
};

class Wire {
 public:
  Wire(PeerProfile first, PeerProfile second) : sides_{Side(*this, 0), Side(*this, 1)} {
    peers_[0] = std::make_unique<Peer>(std::move(first), sides_[0], clock);
    peers_[1] = std::make_unique<Peer>(std::move(second), sides_[1], clock);
  }

  Peer& peer(int i) { return *peers_[i]; }
  bool open(Channel c) const { return open_[static_cast<int>(c)]; }

  // Signalling packets side `from` sent, in order.
  std::vector<Bytes> SignallingFrom(int from) const {
    std::vector<Bytes> out;
    for (const Captured& c : captured)
      if (c.from == from && c.channel == Channel::kSignalling) out.push_back(c.bytes);
    return out;
  }
  // Complete messages side `from` sent, reassembled.
  std::vector<SignalMessage> MessagesFrom(int from) const {
    std::vector<SignalMessage> out;
    Reassembler r;
    for (const Bytes& p : SignallingFrom(from))
      if (r.Feed(p) == Reassembler::Result::kComplete) out.push_back(r.message());
    return out;
  }
  // The first message from `from` with this signal and type.
  std::optional<SignalMessage> Find(int from, uint8_t signal, MessageType type) const {
    for (const SignalMessage& m : MessagesFrom(from))
      if (m.signal == signal && m.type == type) return m;
    return std::nullopt;
  }

  // The radio link goes: both sides see both channels close.
  void Disconnect() {
    for (Channel c : {Channel::kMedia, Channel::kSignalling}) {
      if (!open(c)) continue;
      open_[static_cast<int>(c)] = false;
      clock.schedule(0, [this, c] {
        peer(0).on_channel_closed(c);
        peer(1).on_channel_closed(c);
      });
    }
  }

  FakeClock clock;
  std::vector<Captured> captured;

 private:
  class Side : public PeerLink {
   public:
    Side(Wire& wire, int index) : wire_(wire), index_(index) {}
    void send(Channel c, std::span<const uint8_t> packet) override {
      if (!wire_.open(c)) return;
      Bytes bytes(packet.begin(), packet.end());
      wire_.captured.push_back({index_, c, bytes});
      wire_.clock.schedule(0, [this, c, bytes] {
        if (wire_.open(c)) other().on_packet(c, bytes);
      });
    }
    void open_channel(Channel c) override {
      wire_.clock.schedule(0, [this, c] {
        if (wire_.open(c) || !other().on_incoming_channel_request(c)) {
          self().on_channel_open(c, false, 0);
          return;
        }
        wire_.open_[static_cast<int>(c)] = true;
        other().on_channel_open(c, true, self().in_mtu());
        self().on_channel_open(c, true, other().in_mtu());
      });
    }
    void close_channel(Channel c) override {
      if (!wire_.open(c)) return;
      wire_.open_[static_cast<int>(c)] = false;
      wire_.clock.schedule(0, [this, c] { other().on_channel_closed(c); });
    }
    uint16_t out_mtu(Channel c) override { return wire_.open(c) ? other().in_mtu() : 0; }

   private:
    Peer& self() { return wire_.peer(index_); }
    Peer& other() { return wire_.peer(1 - index_); }
    Wire& wire_;
    int index_;
  };

  std::array<Side, 2> sides_;
  std::array<std::unique_ptr<Peer>, 2> peers_;
  std::array<bool, 2> open_{};
};

}  // namespace sim::avdtp::testing
