// A remote device's SDP lookup of the PC.
#include "sim/radio/remote_device.h"

namespace sim {

namespace {
// What the device lets one answer carry (phones ask for large parts).
constexpr uint16_t kMaxAttributeBytes = 0x0200;
}  // namespace

void RemoteDevice::look_up(uint16_t service_class, std::function<void(std::optional<sdp::Service>)> done) {
  lookup_ = Lookup{service_class, std::move(done), 0, 0, {}};
  sdp_exchange_.clear();
  open_channel(sdp::kSdpPsm);
}

void RemoteDevice::ask(std::span<const uint8_t> continuation) {
  ++lookup_->transaction;
  auto request = sdp::SearchAttributeRequest(lookup_->transaction, lookup_->service_class, kMaxAttributeBytes,
                                             continuation);
  sdp_exchange_.push_back(request);
  if (!send(lookup_->cid, std::move(request))) finish_lookup(std::nullopt);
}

void RemoteDevice::finish_lookup(std::optional<sdp::Service> found) {
  auto done = std::move(lookup_->done);
  const uint16_t cid = lookup_->cid;
  lookup_.reset();
  if (cid != 0) close_channel(cid);
  if (done) done(found);
}

void RemoteDevice::deliver_open(uint16_t cid, uint16_t psm, bool we_opened) {
  if (lookup_ && lookup_->cid == 0 && psm == sdp::kSdpPsm && we_opened) {
    lookup_->cid = cid;
    ask({});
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
  lookup_->collected.insert(lookup_->collected.end(), answer.bytes.begin(), answer.bytes.end());
  if (!answer.continuation.empty()) {
    ask(answer.continuation);
    return;
  }
  finish_lookup(sdp::FindService(lookup_->collected, lookup_->service_class));
}

void RemoteDevice::deliver_closed(uint16_t cid) {
  if (lookup_ && lookup_->cid != 0 && cid == lookup_->cid) {
    lookup_->cid = 0;  // the PC closed it: nothing more comes
    finish_lookup(std::nullopt);
    return;
  }
  on_channel_closed(cid);
}

}  // namespace sim
