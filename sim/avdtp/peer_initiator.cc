// Driving the stream: our commands and what their answers lead to.
#include <cstdio>

#include "sim/avdtp/peer.h"

namespace sim::avdtp {
namespace {

constexpr size_t kDiscoverRecord = 2;  // octets per SEP in a DISCOVER answer

// The SEID sits in the upper six bits of its octet, with the low two left zero: SEID 1 travels as
// 0x04, SEID 2 as 0x08.
uint8_t SeidOctet(uint8_t seid) { return static_cast<uint8_t>(seid << 2); }

SepRole Opposite(SepRole role) { return role == SepRole::kSource ? SepRole::kSink : SepRole::kSource; }

}  // namespace

void Peer::Initiate() {
  // A non-null stream_.sep marks a stream as set up or being configured, whichever side began it.
  if (stream_.sep) {
    Log(PeerEvent::Kind::kNote, "a stream is already set up, nothing to initiate");
    return;
  }
  initiating_ = true;
  // With signalling already up, DISCOVER can go out at once. Otherwise only the channel is
  // requested here, and its outcome arrives later through on_channel_open.
  if (sig_open_) {
    if (profile_.sends_discover) SendCommand(kDiscover, {});
    return;
  }
  // One open request is enough; a second call before the outcome arrives must not ask the link for
  // another channel.
  if (sig_requested_) return;
  sig_requested_ = true;
  Log(PeerEvent::Kind::kChannel, "opening the signalling channel");
  link_.open_channel(Channel::kSignalling);
}

void Peer::HandleResponse(const SignalMessage& response) {
  // Label and signal must both match the outstanding command. A stray answer leaves pending_ in
  // place, so the real answer can still be taken.
  if (!pending_ || response.label != pending_->label || response.signal != pending_->signal) {
    Log(PeerEvent::Kind::kNote, "answer to no command of ours, ignored");
    return;
  }
  // The command is moved out and pending_ cleared before dispatch, because the handlers may send
  // the next command and still need the parameters of this one.
  const Pending request = std::move(*pending_);
  pending_.reset();
  switch (response.type) {
    case MessageType::kAccept:
      OnAccept(request, response);
      break;
    case MessageType::kReject:
      OnReject(request, response);
      break;
    case MessageType::kGeneralReject:
      OnGeneralReject(request);
      break;
    case MessageType::kCommand:
      break;
  }
  Pump();
}

// The stream state an accept of this command finds when it still means something.
bool Peer::AcceptStillApplies(uint8_t signal) const {
  // Between a command and its answer the other side may have changed or ended the stream, so each
  // stream command names the state it needs. If the other side's START got through first, the
  // state is already kStreaming and a late accept of ours is only logged. DISCOVER and the
  // capability queries do not depend on stream_ and fall to the default.
  switch (signal) {
    case kSetConfiguration:
      return stream_.sep && stream_.configuring;
    case kOpen:
      return stream_.sep && stream_.state == StreamState::kConfigured;
    case kStart:
      return stream_.sep && stream_.state == StreamState::kOpen && media_open_;
    case kSuspend:
      return stream_.sep && stream_.state == StreamState::kStreaming;
    case kClose:
    case kAbort:
      return stream_.sep != nullptr;
    default:
      return true;
  }
}

void Peer::OnAccept(const Pending& request, const SignalMessage& response) {
  if (!AcceptStillApplies(request.signal)) {
    Log(PeerEvent::Kind::kNote, std::string(SignalName(request.signal)) + " accepted for a stream that has moved on");
    return;
  }
  switch (request.signal) {
    case kDiscover:
      return OnDiscoverAccepted(response);
    case kGetCapabilities:
    case kGetAllCapabilities:
      return OnCapabilitiesAccepted(request, response);
    case kSetConfiguration:
      // The configuring mark covers just the time between sending SET_CONFIGURATION and its
      // accept; from here the state itself carries the progress. OPEN follows straight on, after
      // any delay report.
      stream_.configuring = false;
      SetState(StreamState::kConfigured);
      if (const auto sbc = configuration()) Log(PeerEvent::Kind::kConfiguration, "agreed: " + sbc->Describe());
      MaybeSendDelayReport();
      return SendCommand(kOpen, {SeidOctet(stream_.remote_seid)});
    case kOpen:
      // An accepted OPEN does not yet make the stream open. The state stays as it is while the
      // media channel is requested, and the link reports the outcome later, never from inside
      // open_channel.
      stream_.opened = true;
      media_requested_ = true;
      Log(PeerEvent::Kind::kChannel, "opening the media channel");
      return link_.open_channel(Channel::kMedia);
    case kStart:
      SetState(StreamState::kStreaming);
      return CheckMediaDrop(MediaDrop::Moment::kOnStreaming);
    case kSuspend:
      return SetState(StreamState::kOpen);
    case kClose:
    case kAbort:
      // CLOSE and ABORT share the teardown and differ only in the state passed through and the
      // logged reason. ResetStream comes last, once the media channel has been dealt with.
      SetState(request.signal == kClose ? StreamState::kClosing : StreamState::kAborting);
      if (media_open_) {
        // The flag is cleared by hand because the link sends no on_channel_closed for a disconnect
        // of our own.
        media_open_ = false;
        link_.close_channel(Channel::kMedia);
      }
      return ResetStream(request.signal == kClose ? "closed" : "aborted");
    default:
      return;
  }
}

void Peer::OnReject(const Pending& request, const SignalMessage& response) {
  // The error code is read from the end, since some rejects put another octet in front: a
  // SET_CONFIGURATION reject of 07 29 yields 0x29, and a lone 31 yields 0x31. An empty reject is
  // logged as 0x00.
  const uint8_t code = response.params.empty() ? 0 : response.params.back();
  char text[96];
  std::snprintf(text, sizeof text, "%s rejected with error 0x%02X", SignalName(request.signal), code);
  Log(PeerEvent::Kind::kNote, text);
  // Both sides starting at once: the other side's START won.
  if (request.signal == kStart && stream_.state == StreamState::kStreaming) return;
  // Delay reporting is an extra, so the stream carries on without it.
  if (request.signal == kDelayReport) return;
  // A refused SUSPEND does no harm when the stream has stopped streaming in the meantime.
  if (request.signal == kSuspend && stream_.state != StreamState::kStreaming) return;
  // A stream lost meanwhile (its media channel gone) is not worth hanging up for.
  if (!AcceptStillApplies(request.signal)) return;
  // What is left is a refusal that still matters. Rejected DISCOVER and capability queries end
  // here as well, because AcceptStillApplies is true for them.
  GiveUp(text);
}

void Peer::OnGeneralReject(const Pending& request) {
  if (request.signal == kGetAllCapabilities) {
    // A device of the older protocol: ask it the older way from now on.
    use_get_all_ = false;
    Log(PeerEvent::Kind::kNote, "GET_ALL_CAPABILITIES not known there, falling back to GET_CAPABILITIES");
    // The same SEID octet is sent again and caps_index_ has not moved, so the answer is stored for
    // the SEP first asked about. A general reject of GET_CAPABILITIES too would reach GiveUp, so
    // this cannot loop.
    return SendCommand(kGetCapabilities, request.params);
  }
  if (request.signal == kDelayReport) {
    Log(PeerEvent::Kind::kNote, "DELAYREPORT not known there");
    return;
  }
  GiveUp(std::string(SignalName(request.signal)) + " not known there");
}

void Peer::OnDiscoverAccepted(const SignalMessage& response) {
  // The size check also guarantees that the loop below can read two octets at each step.
  if (response.params.empty() || response.params.size() % kDiscoverRecord != 0) {
    return GiveUp("DISCOVER answer of " + std::to_string(response.params.size()) + " octets");
  }
  remote_seps_.clear();
  for (size_t i = 0; i < response.params.size(); i += kDiscoverRecord) {
    // First octet: SEID in bits 7..2, in-use flag in bit 1. Second octet: media type in bits 7..4,
    // role in bit 3. For example, 04 08 is SEID 1, free, media type 0, a sink; 06 08 would be the
    // same SEP in use.
    const uint8_t a = response.params[i], b = response.params[i + 1];
    remote_seps_.push_back(RemoteSep{static_cast<uint8_t>(a >> 2), (a & 0x02) != 0, static_cast<uint8_t>(b >> 4),
                                     (b & 0x08) ? SepRole::kSink : SepRole::kSource, std::nullopt});
  }
  caps_index_ = 0;
  RequestNextCapabilities();
}

// Asks for the capabilities of the next SEP we could stream with: free, and of a media type and
// the opposite role of one of our free SEPs.
void Peer::RequestNextCapabilities() {
  // caps_index_ is a cursor kept across answers. It stays on the SEP being asked about until
  // OnCapabilitiesAccepted stores the answer and steps it on. SEPs passed over keep empty caps,
  // which makes ChooseAndConfigure skip them.
  for (; caps_index_ < remote_seps_.size(); ++caps_index_) {
    const RemoteSep& r = remote_seps_[caps_index_];
    if (r.in_use) {
      Log(PeerEvent::Kind::kNote, "remote SEID " + std::to_string(r.seid) + " in use, skipped");
      continue;
    }
    for (const SepConfig& sep : profile_.seps) {
      if (!SepBusy(sep) && sep.media_type == r.media_type && Opposite(sep.role) == r.role) {
        return SendCommand(use_get_all_ ? kGetAllCapabilities : kGetCapabilities, {SeidOctet(r.seid)});
      }
    }
  }
  // Reached when no candidate is left to ask, even if none was ever asked.
  ChooseAndConfigure();
}

void Peer::OnCapabilitiesAccepted(const Pending& request, const SignalMessage& response) {
  // The answer does not say which SEP it describes, so the SEID is taken back out of our own
  // request: 0x04 >> 2 gives 1.
  const uint8_t seid = request.params.empty() ? 0 : request.params[0] >> 2;
  if (caps_index_ >= remote_seps_.size() || remote_seps_[caps_index_].seid != seid) return;
  const ParsedCapabilities parsed = ParseCapabilities(response.params);
  // Malformed capabilities are logged but not fatal: whatever was parsed is stored, and without a
  // codec the SEP is passed over later.
  if (parsed.error) {
    Log(PeerEvent::Kind::kNote, "capabilities of remote SEID " + std::to_string(seid) + " malformed at category " +
                                    std::to_string(parsed.error->category));
  }
  remote_seps_[caps_index_].caps = parsed.caps;
  ++caps_index_;
  RequestNextCapabilities();
}

// Takes the first remote SEP, in the other side's order, that one of our SEPs can configure.
void Peer::ChooseAndConfigure() {
  for (const RemoteSep& r : remote_seps_) {
    if (r.in_use || !r.caps || !r.caps->codec) continue;
    for (const SepConfig& sep : profile_.seps) {
      if (SepBusy(sep) || sep.media_type != r.media_type || Opposite(sep.role) != r.role) continue;
      // SBC is the only codec negotiated here; a SEP with another codec on either side is passed
      // over.
      if (sep.codec_type != kCodecSbc || r.caps->codec->codec_type != kCodecSbc) continue;
      const auto own = SbcInfo::FromOctets(sep.codec_info);
      const auto theirs = SbcInfo::FromOctets(r.caps->codec->info);
      if (!own || !theirs) continue;
      const auto chosen = ChooseSbcConfiguration(*own, *theirs);
      if (!chosen) continue;

      stream_ = Stream{};
      // This points into profile_.seps, so that vector must not be changed or reallocated while a
      // stream is set up.
      stream_.sep = &sep;
      stream_.remote_seid = r.seid;
      // Must be set before the command goes out, as AcceptStillApplies ignores the accept without
      // it.
      stream_.configuring = true;
      const auto octets = chosen->ToOctets();
      stream_.codec_info.assign(octets.begin(), octets.end());
      // Content protection needs the profile switch and an offer from both sides. Delay reporting
      // below needs only the two offers.
      stream_.cp = profile_.use_scms_t && sep.scms_t && r.caps->has_cp(kCpScmsT);
      stream_.delay_reporting = sep.delay_reporting && r.caps->delay_reporting;
      Capabilities config;
      config.media_transport = true;
      config.codec = MediaCodec{sep.media_type, kCodecSbc, stream_.codec_info};
      if (stream_.cp) config.cp_types.push_back(kCpScmsT);
      config.delay_reporting = stream_.delay_reporting;
      // The remote SEID goes first, then ours, then the service capabilities. Remote SEID 2 with
      // our SEID 1 starts the parameters with 08 04.
      std::vector<uint8_t> params = {SeidOctet(r.seid), SeidOctet(sep.seid)};
      const auto elements = BuildCapabilities(config, true);
      params.insert(params.end(), elements.begin(), elements.end());
      Log(PeerEvent::Kind::kConfiguration, "choosing SEID " + std::to_string(sep.seid) + " with remote SEID " +
                                               std::to_string(r.seid) + ": " + chosen->Describe() +
                                               (stream_.cp ? ", SCMS-T" : ""));
      return SendCommand(kSetConfiguration, std::move(params));
    }
  }
  // The search ended without a usable pair: roles, media types, codecs or SBC settings did not
  // match, or the SEPs were busy.
  GiveUp("no remote SEP to configure");
}

// What a phone or headset does when the other side will not play along: hang up.
void Peer::GiveUp(const std::string& why) {
  Log(PeerEvent::Kind::kNote, "giving up: " + why);
  // Media closes before the signalling channel that controls it, and each flag is cleared before
  // its close.
  if (media_open_) {
    media_open_ = false;
    link_.close_channel(Channel::kMedia);
  }
  if (sig_open_) {
    sig_open_ = false;
    link_.close_channel(Channel::kSignalling);
  }
  // The link does not report our own disconnects, so the clean-up for lost signalling has to be
  // called directly.
  OnSignallingLost();
}

}  // namespace sim::avdtp
