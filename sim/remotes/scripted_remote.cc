/*
 * Records what the PC does on two channels and sends packets on request. Channels get their kind
 * from the order of opening, whichever side opened them, and that CID then decides which queue an
 * arriving packet joins. Packets wait there until taken.
 */
#include "sim/remotes/scripted_remote.h"

namespace sim {

namespace {
constexpr uint16_t kAvdtpPsm = 0x0019;
}

void ScriptedRemote::open_avdtp_channel() { open_channel(kAvdtpPsm); }

bool ScriptedRemote::send_on(Kind kind, Bytes packet) {
  const uint16_t c = cid(kind);
  return c != 0 && send(c, std::move(packet));
}

void ScriptedRemote::close(Kind kind) {
  if (uint16_t c = cid(kind)) close_channel(c);
}

std::optional<ScriptedRemote::Bytes> ScriptedRemote::take(Kind kind) {
  auto& q = kind == Kind::kSignalling ? signalling_ : media_;
  if (q.empty()) return std::nullopt;
  Bytes b = std::move(q.front());
  q.pop_front();
  return b;
}

uint16_t ScriptedRemote::on_incoming_channel(uint16_t, uint16_t) {
  ++pc_opens_;
  const uint16_t answer = next_answer_.value_or(0);
  // A set answer serves one open; the next is accepted again with 0.
  next_answer_.reset();
  if (answer != 0) notes_.push_back("refused the PC's channel with result " + std::to_string(answer));
  return answer;
}

void ScriptedRemote::on_channel_open(uint16_t c, uint16_t, bool) {
  // With both free, opens of 0x0040 and then 0x0041 become signalling and media; a third gets no
  // kind and its packets are dropped.
  if (signalling_cid_ == 0) {
    signalling_cid_ = c;
  } else if (media_cid_ == 0) {
    media_cid_ = c;
  }
}

void ScriptedRemote::on_channel_refused(uint16_t, uint16_t result) {
  notes_.push_back("the PC refused a channel with result " + std::to_string(result));
}

void ScriptedRemote::on_data(uint16_t c, Bytes packet) {
  if (c == signalling_cid_) {
    signalling_.push_back(std::move(packet));
  } else if (c == media_cid_) {
    media_.push_back(std::move(packet));
  }
}

void ScriptedRemote::on_channel_closed(uint16_t c) {
  // Which channel is which follows the order of opening; a new pair starts over.
  if (c == signalling_cid_) signalling_cid_ = 0;
  // The queues stay, so packets received before the close can still be taken.
  if (c == media_cid_) media_cid_ = 0;
}

}  // namespace sim
