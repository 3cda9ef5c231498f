// Commands from the other side and their answers.
#include "sim/avdtp/peer.h"

namespace sim::avdtp {
namespace {

constexpr size_t kSeidOctets = 2;  // ACP SEID and INT SEID in front of SET_CONFIGURATION's elements

// A SEID fills the upper six bits of its octet, and the shift drops the two low bits: 0x0E gives
// 3, while SeidOctet turns 3 into 0x0C.
uint8_t Seid(uint8_t octet) { return octet >> 2; }
uint8_t SeidOctet(uint8_t seid) { return static_cast<uint8_t>(seid << 2); }

// The reject's parameters for a signal, in the layout that signal's reject carries.
std::vector<uint8_t> RejectParams(uint8_t signal, uint8_t error_code, uint8_t category, uint8_t seid_octet) {
  // The category is used just for the configuration signals and the SEID octet just for START and
  // SUSPEND; elsewhere the error code stands alone.
  switch (signal) {
    case kSetConfiguration:
    case kReconfigure:
      return {category, error_code};
    case kStart:
    case kSuspend:
      return {seid_octet, error_code};
    default:
      return {error_code};
  }
}

}  // namespace

void Peer::HandleCommand(const SignalMessage& command) {
  if (silent_) {
    Log(PeerEvent::Kind::kNote, std::string("silent, not answering ") + SignalName(command.signal));
    return;
  }
  // Fault rules run before any validation, so a rule can reject a correct command, and a command
  // it takes leaves the stream as it was.
  if (ApplyFaultRules(command)) return;
  switch (command.signal) {
    case kDiscover:
      return OnDiscover(command);
    case kGetCapabilities:
    case kGetAllCapabilities:
      return OnGetCapabilities(command);
    case kSetConfiguration:
      return OnSetConfiguration(command);
    case kGetConfiguration:
      return OnGetConfiguration(command);
    case kReconfigure:
      return Answer(command, MessageType::kReject, {0x00, error::kNotSupportedCommand});
    case kOpen:
      return OnOpen(command);
    case kStart:
    case kSuspend:
      return OnStartOrSuspend(command);
    case kClose:
      return OnClose(command);
    case kAbort:
      return OnAbort(command);
    case kSecurityControl:
      return Answer(command, MessageType::kReject, {error::kNotSupportedCommand});
    case kDelayReport:
      return OnDelayReport(command);
    default:
      return Answer(command, MessageType::kGeneralReject, {});
  }
}

// The profile's silence and reject knobs; true when they took the command.
bool Peer::ApplyFaultRules(const SignalMessage& command) {
  if (profile_.silence && profile_.silence->signal == command.signal) {
    // Takes effect from the next command, and also stops Pump from sending our own. With answer_it
    // set, the triggering command goes on to the reject rules and, if none matches, to its normal
    // handler.
    silent_ = true;
    Log(PeerEvent::Kind::kNote, std::string("falling silent after ") + SignalName(command.signal));
    if (!profile_.silence->answer_it) return true;
  }
  for (size_t i = 0; i < profile_.rejects.size(); ++i) {
    const RejectRule& rule = profile_.rejects[i];
    // A times of 0 sets no limit. With times at 2, the first two matching commands are rejected
    // and the third passes on to later rules or the normal handler.
    if (rule.signal != command.signal || (rule.times && rejects_done_[i] >= rule.times)) continue;
    ++rejects_done_[i];
    if (rule.general) {
      Answer(command, MessageType::kGeneralReject, {});
    } else {
      const uint8_t seid_octet = command.params.empty() ? 0 : command.params[0];
      Answer(command, MessageType::kReject, RejectParams(command.signal, rule.error_code, rule.category, seid_octet));
    }
    return true;
  }
  return false;
}

void Peer::OnDiscover(const SignalMessage& command) {
  std::vector<uint8_t> records;
  for (const SepConfig& sep : profile_.seps) {
    // The in-use flag is bit 1, beside the SEID: a busy SEID 1 gives 0x04 | 0x02 = 0x06.
    records.push_back(static_cast<uint8_t>(SeidOctet(sep.seid) | (SepBusy(sep) ? 0x02 : 0x00)));
    // Media type takes the high four bits and role bit 3, so media type 0 with role value 1 gives
    // 0x08.
    records.push_back(static_cast<uint8_t>(sep.media_type << 4 | static_cast<uint8_t>(sep.role) << 3));
  }
  Answer(command, MessageType::kAccept, std::move(records));
}

void Peer::OnGetCapabilities(const SignalMessage& command) {
  const bool all = command.signal == kGetAllCapabilities;
  // The general reject is the answer HandleCommand also gives to unknown signals, so the peer acts
  // like a device that does not know this command.
  if (all && !profile_.answers_get_all_capabilities) return Answer(command, MessageType::kGeneralReject, {});
  if (command.params.empty()) return Answer(command, MessageType::kReject, {error::kBadLength});
  const SepConfig* sep = FindSep(Seid(command.params[0]));
  if (!sep) return Answer(command, MessageType::kReject, {error::kBadAcpSeid});
  // Delay reporting is asked for just in the answer to GET_ALL_CAPABILITIES; the older command's
  // answer leaves it out.
  Answer(command, MessageType::kAccept, BuildCapabilities(sep->capabilities(), all));
}

// The category at fault and the error, or nothing when the SEP can take the configuration.
std::optional<std::pair<uint8_t, uint8_t>> Peer::CheckConfiguration(const SepConfig& sep,
                                                                    const Capabilities& caps) const {
  // The order of these checks decides which fault is reported, as the first one wins: a
  // configuration lacking both transport and codec is rejected for the transport.
  if (!caps.media_transport) return std::pair{kMediaTransport, error::kBadMediaTransportFormat};
  if (!caps.other_categories.empty()) return std::pair{caps.other_categories[0], error::kUnsupportedConfiguration};
  if (caps.delay_reporting && !sep.delay_reporting) return std::pair{kDelayReporting, error::kUnsupportedConfiguration};
  for (uint16_t type : caps.cp_types) {
    if (type != kCpScmsT || !sep.scms_t) return std::pair{kContentProtection, error::kInvalidCpType};
  }
  if (!caps.codec || caps.codec->media_type != sep.media_type) return std::pair{kMediaCodec, error::kInvalidCodecType};
  if (caps.codec->codec_type != sep.codec_type) return std::pair{kMediaCodec, error::kNotSupportedCodecType};
  // For other codecs only the length of the information is compared with ours; its content is
  // accepted as it comes.
  if (sep.codec_type != kCodecSbc) {
    if (caps.codec->info.size() != sep.codec_info.size()) return std::pair{kMediaCodec, error::kBadPayloadFormat};
    return std::nullopt;
  }
  const auto wanted = SbcInfo::FromOctets(caps.codec->info);
  const auto own = SbcInfo::FromOctets(sep.codec_info);
  if (!wanted || !own) return std::pair{kMediaCodec, error::kBadPayloadFormat};
  // Zero means the configuration is fine, so just a nonzero code enters this branch.
  if (const uint8_t code = CheckSbcConfiguration(*wanted, *own)) return std::pair{kMediaCodec, code};
  return std::nullopt;
}

void Peer::OnSetConfiguration(const SignalMessage& command) {
  const auto reject = [&](uint8_t category, uint8_t code) { Answer(command, MessageType::kReject, {category, code}); };
  // Category 0x00 marks faults that belong to no element, such as a short packet, an unknown SEID
  // or an end point in use.
  if (command.params.size() < kSeidOctets) return reject(0x00, error::kBadLength);
  const SepConfig* sep = FindSep(Seid(command.params[0]));
  if (!sep) return reject(0x00, error::kBadAcpSeid);
  // The peer holds one stream, so a stream on another end point also blocks this request, even if
  // the one asked for is free.
  const bool other_stream = stream_.sep && (stream_.configuring || stream_.state != StreamState::kIdle);
  if (SepBusy(*sep) || other_stream) return reject(0x00, error::kSepInUse);
  const ParsedCapabilities parsed = ParseCapabilities(std::span(command.params).subspan(kSeidOctets));
  if (parsed.error) return reject(parsed.error->category, parsed.error->code);
  if (const auto fault = CheckConfiguration(*sep, parsed.caps)) return reject(fault->first, fault->second);

  // Reached after all checks have passed, so a rejected request leaves stream_ untouched. The
  // fresh Stream also clears opened and any old codec data.
  stream_ = Stream{};
  stream_.sep = sep;
  // The second octet is the other side's own end point, which our later commands for this stream
  // address.
  stream_.remote_seid = Seid(command.params[1]);
  // The codec is present here, because CheckConfiguration rejects a list without one.
  stream_.codec_info = parsed.caps.codec->info;
  stream_.cp = parsed.caps.has_cp(kCpScmsT);
  stream_.delay_reporting = parsed.caps.delay_reporting;
  SetState(StreamState::kConfigured);
  // Must come after sep, codec_info and the state are set, since configuration() reads the stream.
  // It is empty for codecs other than SBC, and the log then shows the raw octets.
  const auto sbc = configuration();
  Log(PeerEvent::Kind::kConfiguration, "configured by the other side: SEID " + std::to_string(sep->seid) +
                                           " with remote SEID " + std::to_string(stream_.remote_seid) + ", " +
                                           (sbc ? sbc->Describe() : Hex(stream_.codec_info)) +
                                           (stream_.cp ? ", SCMS-T" : ""));
  // The delay report waits until the accept has gone out, so the other side sees its configuration
  // agreed first.
  Answer(command, MessageType::kAccept, {}, [this] { MaybeSendDelayReport(); });
}

void Peer::OnGetConfiguration(const SignalMessage& command) {
  if (command.params.empty()) return Answer(command, MessageType::kReject, {error::kBadLength});
  const SepConfig* sep = FindSep(Seid(command.params[0]));
  if (!sep) return Answer(command, MessageType::kReject, {error::kBadAcpSeid});
  if (stream_.sep != sep || stream_.state == StreamState::kIdle) {
    return Answer(command, MessageType::kReject, {error::kSepNotInUse});
  }
  Capabilities caps;
  caps.media_transport = true;
  // Built from the stream's agreed octets, not from the end point's capability, which may list
  // several values per field.
  caps.codec = MediaCodec{sep->media_type, sep->codec_type, stream_.codec_info};
  if (stream_.cp) caps.cp_types.push_back(kCpScmsT);
  caps.delay_reporting = stream_.delay_reporting;
  Answer(command, MessageType::kAccept, BuildCapabilities(caps, true));
}

void Peer::OnOpen(const SignalMessage& command) {
  if (command.params.empty()) return Answer(command, MessageType::kReject, {error::kBadLength});
  const SepConfig* sep = FindSep(Seid(command.params[0]));
  if (!sep) return Answer(command, MessageType::kReject, {error::kBadAcpSeid});
  if (stream_.sep != sep || stream_.state != StreamState::kConfigured) {
    return Answer(command, MessageType::kReject, {error::kBadState});
  }
  // Open follows when the other side's media channel arrives.
  stream_.opened = true;
  Answer(command, MessageType::kAccept, {});
}

void Peer::OnStartOrSuspend(const SignalMessage& command) {
  const bool start = command.signal == kStart;
  const StreamState from = start ? StreamState::kOpen : StreamState::kStreaming;
  if (command.params.empty()) return Answer(command, MessageType::kReject, {0x00, error::kBadLength});
  // Every SEID is checked before the state changes, so one bad entry rejects the whole command,
  // and the reject names the first bad octet. With a single stream, a second, different SEID fails
  // here too.
  for (uint8_t octet : command.params) {
    const SepConfig* sep = FindSep(Seid(octet));
    if (!sep) return Answer(command, MessageType::kReject, {octet, error::kBadAcpSeid});
    if (stream_.sep != sep || stream_.state != from) {
      return Answer(command, MessageType::kReject, {octet, error::kBadState});
    }
  }
  SetState(start ? StreamState::kStreaming : StreamState::kOpen);
  // The drop rule is checked after the accept is sent, so its delay counts from the answer and not
  // from the command.
  Answer(command, MessageType::kAccept, {}, [this, start] {
    if (start) CheckMediaDrop(MediaDrop::Moment::kOnStreaming);
  });
}

void Peer::OnClose(const SignalMessage& command) {
  if (command.params.empty()) return Answer(command, MessageType::kReject, {error::kBadLength});
  const SepConfig* sep = FindSep(Seid(command.params[0]));
  if (!sep) return Answer(command, MessageType::kReject, {error::kBadAcpSeid});
  if (stream_.sep != sep || (stream_.state != StreamState::kOpen && stream_.state != StreamState::kStreaming)) {
    return Answer(command, MessageType::kReject, {error::kBadState});
  }
  SetState(StreamState::kClosing);
  // The other side releases the media channel; without one the stream is idle at once.
  Answer(command, MessageType::kAccept, {}, [this] {
    // Tested once the answer has gone, since the media channel may close during an answer delay.
    // If it is still open, on_channel_closed resets the stream later.
    if (!media_open_) ResetStream("closed by the other side");
  });
}

void Peer::OnAbort(const SignalMessage& command) {
  // ABORT has no reject: a malformed one or one for an unknown SEP is ignored.
  if (command.params.empty() || !FindSep(Seid(command.params[0]))) {
    Log(PeerEvent::Kind::kNote, "ABORT for no SEP of ours ignored");
    return;
  }
  // An ABORT for one of our end points that does not carry the stream is accepted but changes
  // nothing.
  if (stream_.sep == FindSep(Seid(command.params[0]))) SetState(StreamState::kAborting);
  Answer(command, MessageType::kAccept, {}, [this] {
    // The state is checked again because the stream may have been released during the answer
    // delay, or the ABORT may have been for another end point.
    if (stream_.state == StreamState::kAborting) ResetStream("aborted by the other side");
  });
}

void Peer::OnDelayReport(const SignalMessage& command) {
  if (!profile_.accepts_delay_report) return Answer(command, MessageType::kGeneralReject, {});
  constexpr size_t kDelayReportLength = 3;  // ACP SEID, delay high, delay low
  if (command.params.size() < kDelayReportLength) return Answer(command, MessageType::kReject, {error::kBadLength});
  const SepConfig* sep = FindSep(Seid(command.params[0]));
  if (!sep) return Answer(command, MessageType::kReject, {error::kBadAcpSeid});
  // A report is accepted from the configured state on, so it may come before the stream opens.
  if (stream_.sep != sep || stream_.state == StreamState::kIdle) {
    return Answer(command, MessageType::kReject, {error::kBadState});
  }
  // High octet first, in tenths of a millisecond: 0x03, 0xE8 gives 1000, which is 100 ms.
  // ResetStream leaves the value in place.
  reported_delay_ = static_cast<uint16_t>(command.params[1] << 8 | command.params[2]);
  Log(PeerEvent::Kind::kMedia, "the other side reports a delay of " + std::to_string(*reported_delay_) + " x 0.1 ms");
  Answer(command, MessageType::kAccept, {});
}

}  // namespace sim::avdtp
