// A virtual remote device's side of AVDTP and A2DP: a phone's source or a headset's sink
// stream end points, answering the other side's commands and, when started, driving the
// stream itself (DISCOVER, capabilities, SET_CONFIGURATION, OPEN, media channel, START).
//
// Single-threaded and driven only by the calls below, from the owner's thread; the timed
// behaviour goes through PeerClock, so a run under a virtual clock is deterministic. Tasks it
// leaves on the clock do nothing once the peer is destroyed.
//
// Wiring to a radio: offer in_mtu() when configuring either channel. A connection the other
// side opens on the AVDTP PSM goes to on_incoming_channel_request, as kSignalling while the
// peer has no signalling channel and as kMedia after that; once accepted and configured,
// on_channel_open(channel, true, its out MTU). A channel the peer asks for with
// PeerLink::open_channel ends in on_channel_open, accepted or not. Packets go to on_packet.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/avdtp/capabilities.h"
#include "sim/avdtp/peer_link.h"
#include "sim/avdtp/peer_profile.h"
#include "sim/avdtp/signal_codec.h"

namespace sim::avdtp {

enum class StreamState : uint8_t { kIdle, kConfigured, kOpen, kStreaming, kClosing, kAborting };
const char* StreamStateName(StreamState state);

struct PeerEvent {
  enum class Kind : uint8_t { kSent, kReceived, kState, kConfiguration, kChannel, kMedia, kNote };
  uint64_t time_ns = 0;
  Kind kind = Kind::kNote;
  std::string text;
};
// "   1.250000 s  sent      DISCOVER command label 0"
std::string FormatEvent(const PeerEvent& event);

// A stream end point of the other side, as DISCOVER and the capability answers showed it.
struct RemoteSep {
  uint8_t seid = 0;
  bool in_use = false;
  uint8_t media_type = 0;
  SepRole role = SepRole::kSource;
  std::optional<Capabilities> caps;
};

class Peer {
 public:
  Peer(PeerProfile profile, PeerLink& link, PeerClock& clock);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Begin initiating after the profile's initiate delay: open the signalling channel (or use
  // the open one) and, unless the profile waits for the other side, DISCOVER.
  void start();

  // The other side asks to open a channel on the AVDTP PSM; true accepts it. The channel is
  // used once on_channel_open reports it configured.
  bool on_incoming_channel_request(Channel channel);
  // A channel this peer asked for, or one it accepted, is up (accepted) or was refused.
  // out_mtu is the other side's MTU for it.
  void on_channel_open(Channel channel, bool accepted, uint16_t out_mtu);
  // The other side closed the channel, or the link went.
  void on_channel_closed(Channel channel);
  void on_packet(Channel channel, std::span<const uint8_t> packet);

  // Streaming: hands a media packet to the media channel. False unless streaming and the
  // packet fits the channel's MTU.
  bool send_media(std::span<const uint8_t> packet);
  // Received media packets, for the media layer.
  std::function<void(std::span<const uint8_t>)> on_media;
  // Every event as it is logged, for live printing.
  std::function<void(const PeerEvent&)> on_event;

  // Commands a user of the device gives (play, pause, stop).
  void start_stream();
  void suspend_stream();
  void close_stream();
  void abort_stream();

  StreamState stream_state() const { return stream_.state; }
  // The SBC configuration of the current stream once agreed.
  std::optional<SbcInfo> configuration() const;
  bool content_protection() const { return stream_.sep && stream_.cp; }
  uint8_t local_seid() const { return stream_.sep ? stream_.sep->seid : 0; }
  uint8_t remote_seid() const { return stream_.remote_seid; }
  bool signalling_open() const { return sig_open_; }
  bool media_open() const { return media_open_; }
  bool silent() const { return silent_; }
  const std::vector<RemoteSep>& remote_seps() const { return remote_seps_; }
  // The last delay the other side reported (1/10 ms).
  std::optional<uint16_t> reported_delay() const { return reported_delay_; }
  uint64_t media_packets() const { return media_packets_; }

  uint16_t in_mtu() const { return profile_.mtu; }
  const PeerProfile& profile() const { return profile_; }
  const std::vector<PeerEvent>& events() const { return events_; }
  std::string FormatLog() const;
  // True when some event's text contains `text`.
  bool Logged(std::string_view text) const;

 private:
  struct Stream {
    const SepConfig* sep = nullptr;
    uint8_t remote_seid = 0;
    StreamState state = StreamState::kIdle;
    bool configuring = false;  // our SET_CONFIGURATION is unanswered
    bool opened = false;       // OPEN agreed: the media channel may come
    std::vector<uint8_t> codec_info;
    bool cp = false;
    bool delay_reporting = false;
  };
  struct Pending {
    uint8_t label = 0;
    uint8_t signal = 0;
    std::vector<uint8_t> params;
    uint64_t id = 0;
  };

  // peer.cc: plumbing
  void Log(PeerEvent::Kind kind, std::string text);
  void Defer(uint64_t delay_ns, std::function<void()> task);
  void Transmit(const SignalMessage& message);
  void SendCommand(uint8_t signal, std::vector<uint8_t> params);
  void Pump();
  void Answer(const SignalMessage& command, MessageType type, std::vector<uint8_t> params,
              std::function<void()> then = {});
  void SetState(StreamState state);
  void ResetStream(const std::string& why);
  void OnSignallingLost();
  void OnMediaUp();
  void CheckMediaDrop(MediaDrop::Moment moment);
  void DropMedia();
  const SepConfig* FindSep(uint8_t seid) const;
  bool SepBusy(const SepConfig& sep) const;
  void MaybeSendDelayReport();

  // peer_acceptor.cc: commands from the other side
  void HandleCommand(const SignalMessage& command);
  bool ApplyFaultRules(const SignalMessage& command);
  void OnDiscover(const SignalMessage& command);
  void OnGetCapabilities(const SignalMessage& command);
  void OnSetConfiguration(const SignalMessage& command);
  void OnGetConfiguration(const SignalMessage& command);
  void OnOpen(const SignalMessage& command);
  void OnStartOrSuspend(const SignalMessage& command);
  void OnClose(const SignalMessage& command);
  void OnAbort(const SignalMessage& command);
  void OnDelayReport(const SignalMessage& command);
  std::optional<std::pair<uint8_t, uint8_t>> CheckConfiguration(const SepConfig& sep, const Capabilities& caps) const;

  // peer_initiator.cc: our commands and their answers
  void Initiate();
  void HandleResponse(const SignalMessage& response);
  bool AcceptStillApplies(uint8_t signal) const;
  void OnAccept(const Pending& request, const SignalMessage& response);
  void OnReject(const Pending& request, const SignalMessage& response);
  void OnGeneralReject(const Pending& request);
  void OnDiscoverAccepted(const SignalMessage& response);
  void OnCapabilitiesAccepted(const Pending& request, const SignalMessage& response);
  void RequestNextCapabilities();
  void ChooseAndConfigure();
  void GiveUp(const std::string& why);

  PeerProfile profile_;
  PeerLink& link_;
  PeerClock& clock_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  bool sig_open_ = false;
  bool sig_requested_ = false;
  bool media_open_ = false;
  bool media_requested_ = false;
  bool initiating_ = false;
  bool silent_ = false;
  uint64_t epoch_ = 0;  // bumps when signalling goes, so deferred work of the old link is void

  Reassembler reassembler_;
  Stream stream_;
  std::optional<Pending> pending_;
  std::deque<SignalMessage> queue_;
  uint8_t next_label_ = 0;
  uint64_t next_request_id_ = 1;

  std::vector<RemoteSep> remote_seps_;
  size_t caps_index_ = 0;
  bool use_get_all_ = false;

  std::vector<uint32_t> rejects_done_;  // per RejectRule of the profile
  std::optional<uint16_t> reported_delay_;
  uint64_t media_packets_ = 0;
  bool drop_armed_ = false;
  std::vector<PeerEvent> events_;
};

}  // namespace sim::avdtp
