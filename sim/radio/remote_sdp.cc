// A remote device's SDP: its lookup of the PC, and its own server with the
// records of the A2DP services it offers.
#include <algorithm>

#include "platform/bth/sdp_server.h"
#include "sim/radio/remote_device.h"

namespace sim {

namespace {
// What the device lets one answer carry (phones ask for large parts).
constexpr uint16_t kMaxAttributeBytes = 0x0200;
}  // namespace

// Builds each record as raw SDP data elements: 0x09 leads a two-byte integer, 0x19 a two-byte
// UUID, 0x35 a sequence and 0x25 a string, the last two with a one-byte length.
std::vector<std::vector<uint8_t>> RemoteDevice::sdp_records() const {
  // An A2DP record: class, L2CAP PSM 0x0019 with AVDTP 1.3, A2DP 1.3, the device's name.
  auto record = [&](uint16_t service_class) {
    std::vector<uint8_t> body = {0x09, 0x00, 0x01, 0x35, 0x03, 0x19, static_cast<uint8_t>(service_class >> 8),
                                 static_cast<uint8_t>(service_class),
                                 0x09, 0x00, 0x04, 0x35, 0x10, 0x35, 0x06, 0x19, 0x01, 0x00, 0x09, 0x00, 0x19,
                                 0x35, 0x06, 0x19, 0x00, 0x19, 0x09, 0x01, 0x03,
                                 0x09, 0x00, 0x09, 0x35, 0x08, 0x35, 0x06, 0x19, 0x11, 0x0D, 0x09, 0x01, 0x03};
    // The 64-byte cut keeps the record within its one-byte length: 42 fixed bytes, 5 before the
    // name, 64 of name and the closing zero make 112.
    const std::string name = identity_.name.substr(0, 64);
    body.insert(body.end(), {0x09, 0x01, 0x00, 0x25, static_cast<uint8_t>(name.size() + 1)});
    body.insert(body.end(), name.begin(), name.end());
    body.push_back(0);
    std::vector<uint8_t> r(2 + body.size());
    r[0] = 0x35;  // a sequence with a one-byte length
    r[1] = static_cast<uint8_t>(body.size());
    std::copy(body.begin(), body.end(), r.begin() + 2);
    return r;
  };
  std::vector<std::vector<uint8_t>> records;
  if (identity_.offers_audio_source) records.push_back(record(sdp::kAudioSource));
  if (identity_.offers_audio_sink) records.push_back(record(sdp::kAudioSink));
  return records;
}

uint16_t RemoteDevice::accept_incoming(uint16_t psm, uint16_t cid) {
  if (psm == sdp::kSdpPsm) return 0;  // the device's SDP server takes every channel
  return on_incoming_channel(psm, cid);
}

void RemoteDevice::look_up(uint16_t service_class, std::function<void(std::optional<sdp::Service>)> done) {
  lookup_ = Lookup{service_class, std::move(done), 0, 0, {}};
  sdp_exchange_.clear();
  open_channel(sdp::kSdpPsm);
}

// Sends one request of the lookup; deliver_data calls it again with the continuation until the
// answer is complete. Each request has its own transaction number, which ReadAnswer is given along
// with the answer.
void RemoteDevice::ask(std::span<const uint8_t> continuation) {
  ++lookup_->transaction;
  auto request = sdp::SearchAttributeRequest(lookup_->transaction, lookup_->service_class, kMaxAttributeBytes,
                                             continuation);
  sdp_exchange_.push_back(request);
  if (!send(lookup_->cid, std::move(request))) finish_lookup(std::nullopt);
}

// Ends the lookup in every outcome. Its state is moved out and reset before done runs, so done may
// start another look_up without having it wiped.
void RemoteDevice::finish_lookup(std::optional<sdp::Service> found) {
  auto done = std::move(lookup_->done);
  const uint16_t cid = lookup_->cid;
  lookup_.reset();
  if (cid != 0) close_channel(cid);
  if (done) done(found);
}

void RemoteDevice::deliver_open(uint16_t cid, uint16_t psm, bool we_opened) {
  // CID 0 means the lookup is still waiting for its channel, so this open is the one it asked for.
  if (lookup_ && lookup_->cid == 0 && psm == sdp::kSdpPsm && we_opened) {
    lookup_->cid = cid;
    ask({});
    return;
  }
  // An SDP channel the PC opened belongs to the device's own server; remembering the CID lets
  // deliver_data tell its requests from lookup answers.
  if (psm == sdp::kSdpPsm && !we_opened) {
    sdp_server_cids_.push_back(cid);
    return;
  }
  on_channel_open(cid, psm, we_opened);
}

void RemoteDevice::deliver_refused(uint16_t psm, uint16_t result) {
  if (lookup_ && lookup_->cid == 0 && psm == sdp::kSdpPsm) {
    finish_lookup(std::nullopt);
    return;
  }
  on_channel_refused(psm, result);
}

void RemoteDevice::deliver_data(uint16_t cid, std::vector<uint8_t> packet) {
  if (std::find(sdp_server_cids_.begin(), sdp_server_cids_.end(), cid) != sdp_server_cids_.end()) {
    std::vector<platform::bth::local::Record> records;
    // Records are rebuilt for each request and numbered in sdp_records order: with both services
    // offered, the source is 0x00010000 and the sink 0x00010001.
    uint32_t handle = 0x00010000;
    for (auto& r : sdp_records()) records.push_back({handle++, 0, std::move(r)});
    send(cid, platform::bth::sdp::Respond(packet, send_mtu(cid), records));
    return;
  }
  if (!lookup_ || lookup_->cid == 0 || cid != lookup_->cid) {
    on_data(cid, std::move(packet));
    return;
  }
  sdp_exchange_.push_back(packet);
  const sdp::Answer answer = sdp::ReadAnswer(packet, lookup_->transaction);
  if (!answer.ok) {
    finish_lookup(std::nullopt);
    return;
  }
  // Parts are only joined here; a data element may be split between two answers, so parsing waits
  // for the last part.
  lookup_->collected.insert(lookup_->collected.end(), answer.bytes.begin(), answer.bytes.end());
  if (!answer.continuation.empty()) {
    ask(answer.continuation);
    return;
  }
  finish_lookup(sdp::FindService(lookup_->collected, lookup_->service_class));
}

void RemoteDevice::deliver_closed(uint16_t cid) {
  if (std::erase(sdp_server_cids_, cid)) return;
  if (lookup_ && lookup_->cid != 0 && cid == lookup_->cid) {
    // Clearing the CID stops finish_lookup from closing a channel that is already gone.
    lookup_->cid = 0;  // the PC closed it: nothing more comes
    finish_lookup(std::nullopt);
    return;
  }
  on_channel_closed(cid);
}

}  // namespace sim
