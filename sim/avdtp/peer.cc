/*
 * Carries a virtual AVDTP peer's signalling and media: events go to a log, commands pass through a
 * queue, and packets are routed to the command, response or media handling. SendCommand queues,
 * Pump sends the head of the queue when nothing is pending, and Transmit splits the message to fit
 * the MTU; Answer replies outside that queue. State is shared in one Stream, so the peer runs a
 * single stream at a time, from configured through open to streaming. Timed work passes through
 * Defer, whose epoch check voids it once OnSignallingLost has run. Signalling must be open before
 * media is accepted.
 */
#include "sim/avdtp/peer.h"

#include <cstdio>

namespace sim::avdtp {
namespace {

constexpr double kNsPerSecond = 1e9;

const char* KindName(PeerEvent::Kind kind) {
  switch (kind) {
    case PeerEvent::Kind::kSent:
      return "sent";
    case PeerEvent::Kind::kReceived:
      return "received";
    case PeerEvent::Kind::kState:
      return "state";
    case PeerEvent::Kind::kConfiguration:
      return "config";
    case PeerEvent::Kind::kChannel:
      return "channel";
    case PeerEvent::Kind::kMedia:
      return "media";
    case PeerEvent::Kind::kNote:
      return "note";
  }
  return "?";
}

}  // namespace

const char* ChannelName(Channel channel) { return channel == Channel::kSignalling ? "signalling" : "media"; }

const char* StreamStateName(StreamState state) {
  switch (state) {
    case StreamState::kIdle:
      return "idle";
    case StreamState::kConfigured:
      return "configured";
    case StreamState::kOpen:
      return "open";
    case StreamState::kStreaming:
      return "streaming";
    case StreamState::kClosing:
      return "closing";
    case StreamState::kAborting:
      return "aborting";
  }
  return "?";
}

std::string FormatEvent(const PeerEvent& e) {
  char head[48];
  // Even the largest time fits: 18446744073 s with six decimals takes 18 characters, and the unit,
  // spaces and nine-wide kind bring the head to 32 of the 48.
  std::snprintf(head, sizeof head, "%12.6f s  %-9s ", static_cast<double>(e.time_ns) / kNsPerSecond, KindName(e.kind));
  return head + e.text;
}

// rejects_done_ is sized from the member profile_, since the parameter has been moved from by
// then. It holds one counter per reject rule, under the rule's index.
Peer::Peer(PeerProfile profile, PeerLink& link, PeerClock& clock)
    : profile_(std::move(profile)),
      link_(link),
      clock_(clock),
      use_get_all_(profile_.use_get_all_capabilities),
      rejects_done_(profile_.rejects.size(), 0) {}

Peer::~Peer() = default;

void Peer::Log(PeerEvent::Kind kind, std::string text) {
  events_.push_back(PeerEvent{clock_.now_ns(), kind, std::move(text)});
  // The callback gets a reference into events_, which a later Log may reallocate, so a callback
  // that keeps the event must copy it.
  if (on_event) on_event(events_.back());
}

std::string Peer::FormatLog() const {
  std::string out;
  for (const PeerEvent& e : events_) out += FormatEvent(e) + "\n";
  return out;
}

bool Peer::Logged(std::string_view text) const {
  for (const PeerEvent& e : events_) {
    if (e.text.find(text) != std::string::npos) return true;
  }
  return false;
}

// Deferred work is dropped when the peer is gone or the signalling channel it belonged to was.
void Peer::Defer(uint64_t delay_ns, std::function<void()> task) {
  // The weak pointer lets the task see that the peer is gone without touching a member. It is
  // therefore tested before epoch_, which is read through this.
  std::weak_ptr<bool> alive = alive_;
  const uint64_t epoch = epoch_;
  clock_.schedule(delay_ns, [this, alive, epoch, task = std::move(task)] {
    if (alive.expired() || epoch != epoch_) return;
    task();
  });
}

void Peer::Transmit(const SignalMessage& message) {
  if (!sig_open_) {
    Log(PeerEvent::Kind::kNote, "not sent, signalling closed: " + Describe(message));
    return;
  }
  const uint16_t mtu = link_.out_mtu(Channel::kSignalling);
  const auto packets = BuildPackets(message, mtu);
  // An empty result means the message cannot be split for this MTU; it is logged and not retried.
  if (packets.empty()) {
    Log(PeerEvent::Kind::kNote, "not sent, MTU " + std::to_string(mtu) + " too small: " + Describe(message));
    return;
  }
  std::string text = Describe(message);
  if (packets.size() > 1) text += " (" + std::to_string(packets.size()) + " packets)";
  Log(PeerEvent::Kind::kSent, std::move(text));
  for (const auto& p : packets) link_.send(Channel::kSignalling, p);
}

void Peer::SendCommand(uint8_t signal, std::vector<uint8_t> params) {
  // Label 0 is a placeholder; Pump assigns the real one when the command leaves the queue.
  queue_.push_back(SignalMessage{0, MessageType::kCommand, signal, std::move(params)});
  Pump();
}

// One command outstanding at a time; the rest wait in order.
void Peer::Pump() {
  if (silent_ || pending_ || queue_.empty() || !sig_open_) return;
  SignalMessage m = std::move(queue_.front());
  queue_.pop_front();
  m.label = next_label_;
  // Labels are four bits wide, so 15 is followed by 0.
  next_label_ = (next_label_ + 1) & 0x0F;
  // The id tells requests apart where the label cannot, because a label comes round again after 16
  // commands.
  pending_ = Pending{m.label, m.signal, m.params, next_request_id_++};
  Transmit(m);
  // A timeout of zero means waiting for the answer without limit.
  if (profile_.response_timeout_ns == 0) return;
  const uint64_t id = pending_->id;
  Defer(profile_.response_timeout_ns, [this, id] {
    // The timer is not cancelled when an answer comes; it finds another id, or nothing pending,
    // and does nothing.
    if (!pending_ || pending_->id != id) return;
    const std::string name = SignalName(pending_->signal);
    pending_.reset();
    GiveUp("no answer to " + name);
  });
}

// The answer reuses the command's label so the other side can match it. The follow-up runs after
// the answer is transmitted; with a delay, both are dropped if signalling goes first. It must
// capture by value, as the caller may have returned by then.
void Peer::Answer(const SignalMessage& command, MessageType type, std::vector<uint8_t> params,
                  std::function<void()> then) {
  SignalMessage answer{command.label, type, command.signal, std::move(params)};
  if (profile_.answer_delay_ns == 0) {
    Transmit(answer);
    if (then) then();
    return;
  }
  Defer(profile_.answer_delay_ns, [this, answer = std::move(answer), then = std::move(then)] {
    Transmit(answer);
    if (then) then();
  });
}

void Peer::SetState(StreamState state) {
  if (state == stream_.state) return;
  Log(PeerEvent::Kind::kState,
      std::string("stream ") + StreamStateName(stream_.state) + " -> " + StreamStateName(state));
  stream_.state = state;
}

// Clears the peer's own record and does not close the media channel, so callers that need it
// closed do that themselves. Disarming the drop rule lets it fire again for the next stream.
void Peer::ResetStream(const std::string& why) {
  if (stream_.sep || stream_.state != StreamState::kIdle) {
    SetState(StreamState::kIdle);
    Log(PeerEvent::Kind::kNote, "stream released: " + why);
  }
  stream_ = Stream{};
  drop_armed_ = false;
}

// The pointer refers into profile_.seps, and stream_.sep is compared by that address, so the
// vector must not change while a stream exists.
const SepConfig* Peer::FindSep(uint8_t seid) const {
  for (const SepConfig& sep : profile_.seps) {
    if (sep.seid == seid) return &sep;
  }
  return nullptr;
}

bool Peer::SepBusy(const SepConfig& sep) const {
  // configuring is tested apart from the state, so an end point with an unanswered
  // SET_CONFIGURATION counts as busy even while the stream is idle.
  return sep.in_use || (stream_.sep == &sep && (stream_.configuring || stream_.state != StreamState::kIdle));
}

std::optional<SbcInfo> Peer::configuration() const {
  if (!stream_.sep || stream_.configuring || stream_.sep->codec_type != kCodecSbc) return std::nullopt;
  return SbcInfo::FromOctets(stream_.codec_info);
}

void Peer::start() {
  Defer(profile_.initiate_delay_ns, [this] { Initiate(); });
}

bool Peer::on_incoming_channel_request(Channel channel) {
  bool accept = false;
  if (channel == Channel::kSignalling) {
    // A signalling channel we have already requested also blocks an incoming one, so two crossing
    // requests do not leave two channels.
    accept = profile_.accepts_connections && !sig_open_ && !sig_requested_;
  } else {
    // The transport of a stream the other side has just opened.
    accept = sig_open_ && !media_open_ && stream_.sep && stream_.state == StreamState::kConfigured && stream_.opened;
  }
  Log(PeerEvent::Kind::kChannel,
      std::string(accept ? "accepting " : "refusing ") + ChannelName(channel) + " channel from the other side");
  return accept;
}

void Peer::on_channel_open(Channel channel, bool accepted, uint16_t out_mtu) {
  const std::string name = ChannelName(channel);
  if (!accepted) {
    Log(PeerEvent::Kind::kChannel, name + " channel refused");
    if (channel == Channel::kSignalling) {
      sig_requested_ = false;
      initiating_ = false;
    } else if (media_requested_) {
      media_requested_ = false;
      GiveUp("media channel refused");
    }
    return;
  }
  Log(PeerEvent::Kind::kChannel, name + " channel open, out MTU " + std::to_string(out_mtu));
  if (channel == Channel::kSignalling) {
    sig_requested_ = false;
    sig_open_ = true;
    reassembler_.Reset();
    if (initiating_ && profile_.sends_discover) SendCommand(kDiscover, {});
    // Sends what was queued while signalling was closed, also when no DISCOVER is sent.
    Pump();
    return;
  }
  media_requested_ = false;
  OnMediaUp();
}

void Peer::OnMediaUp() {
  media_open_ = true;
  if (stream_.sep && stream_.state == StreamState::kConfigured) {
    // The media channel completes OPEN. The state has to change first, because start_stream does
    // nothing unless the stream is open.
    SetState(StreamState::kOpen);
    if (profile_.start_when_open) start_stream();
  }
  CheckMediaDrop(MediaDrop::Moment::kOnOpen);
}

void Peer::on_channel_closed(Channel channel) {
  Log(PeerEvent::Kind::kChannel, std::string(ChannelName(channel)) + " channel closed by the other side");
  if (channel == Channel::kMedia) {
    if (!media_open_) return;
    media_open_ = false;
    ResetStream("media channel closed");
    return;
  }
  if (!sig_open_) return;
  sig_open_ = false;
  if (media_open_) {
    // Cleared before the close call, so a close report coming back for this channel stops at the
    // media_open_ check above.
    media_open_ = false;
    link_.close_channel(Channel::kMedia);
  }
  OnSignallingLost();
}

void Peer::OnSignallingLost() {
  // Voids delayed answers, response timers and media drops of the old link in one step; tasks
  // deferred from here on carry the new number.
  ++epoch_;
  reassembler_.Reset();
  pending_.reset();
  queue_.clear();
  initiating_ = false;
  remote_seps_.clear();
  ResetStream("signalling channel gone");
}

void Peer::on_packet(Channel channel, std::span<const uint8_t> packet) {
  if (channel == Channel::kMedia) {
    if (!media_open_) return;
    ++media_packets_;
    if (on_media) on_media(packet);
    CheckMediaDrop(MediaDrop::Moment::kAfterPackets);
    return;
  }
  if (!sig_open_) return;
  switch (reassembler_.Feed(packet)) {
    case Reassembler::Result::kDropped:
      Log(PeerEvent::Kind::kNote, "signalling packet dropped (" + reassembler_.drop_reason() + "): " + Hex(packet));
      return;
    case Reassembler::Result::kIncomplete:
      return;
    case Reassembler::Result::kComplete:
      break;
  }
  const SignalMessage message = reassembler_.message();
  Log(PeerEvent::Kind::kReceived, Describe(message));
  if (message.type == MessageType::kCommand) {
    HandleCommand(message);
  } else {
    HandleResponse(message);
  }
}

bool Peer::send_media(std::span<const uint8_t> packet) {
  if (!media_open_ || stream_.state != StreamState::kStreaming) return false;
  // A packet of exactly the MTU passes: with an MTU of 672, 672 octets are sent and 673 are
  // refused.
  if (packet.size() > link_.out_mtu(Channel::kMedia)) return false;
  link_.send(Channel::kMedia, packet);
  ++media_packets_;
  CheckMediaDrop(MediaDrop::Moment::kAfterPackets);
  return true;
}

void Peer::CheckMediaDrop(MediaDrop::Moment moment) {
  const auto& rule = profile_.drop_media;
  if (!rule || drop_armed_ || rule->moment != moment) return;
  // Packets are counted before this check, in both directions. With a limit of 100, the 100th
  // packet arms the drop.
  if (moment == MediaDrop::Moment::kAfterPackets && media_packets_ < rule->packets) return;
  drop_armed_ = true;
  Defer(rule->delay_ns, [this] { DropMedia(); });
}

void Peer::DropMedia() {
  // The channel may have closed during the delay, which does not cancel this task.
  if (!media_open_) return;
  Log(PeerEvent::Kind::kChannel, "dropping the media channel");
  media_open_ = false;
  link_.close_channel(Channel::kMedia);
  ResetStream("media channel dropped");
}

void Peer::MaybeSendDelayReport() {
  if (!profile_.delay_report || !stream_.sep || stream_.sep->role != SepRole::kSink) return;
  const uint16_t delay = *profile_.delay_report;
  // The SEID sits in the upper six bits and the delay follows high octet first: remote SEID 1 and
  // delay 1500 give 0x04, 0x05, 0xDC.
  SendCommand(kDelayReport, {static_cast<uint8_t>(stream_.remote_seid << 2), static_cast<uint8_t>(delay >> 8),
                             static_cast<uint8_t>(delay)});
}

void Peer::start_stream() {
  // Asks only; the state is not changed here, and a call in another state is ignored without a log
  // entry.
  if (stream_.state == StreamState::kOpen) SendCommand(kStart, {static_cast<uint8_t>(stream_.remote_seid << 2)});
}

void Peer::suspend_stream() {
  if (stream_.state == StreamState::kStreaming) {
    SendCommand(kSuspend, {static_cast<uint8_t>(stream_.remote_seid << 2)});
  }
}

void Peer::close_stream() {
  if (stream_.state == StreamState::kOpen || stream_.state == StreamState::kStreaming) {
    SendCommand(kClose, {static_cast<uint8_t>(stream_.remote_seid << 2)});
  }
}

void Peer::abort_stream() {
  if (stream_.sep) SendCommand(kAbort, {static_cast<uint8_t>(stream_.remote_seid << 2)});
}

}  // namespace sim::avdtp
