#include "tools/cvnsim/play_media.h"

#include <algorithm>
#include <cstring>


namespace cvnsim {

PhoneMediaLoop::PhoneMediaLoop(sim::avdtp::Peer& peer, std::unique_ptr<sim::audio::SbcMediaEncoder> encoder,
                               sim::audio::PcmSource& source)
    : peer_(peer),
      encoder_(std::move(encoder)),
      source_(source),
      pacer_(static_cast<uint32_t>(encoder_->options().config.sample_rate_hz())) {}

PhoneMediaLoop::~PhoneMediaLoop() {
  if (event_ != 0) platform::cancel_event(event_);
}

void PhoneMediaLoop::start(int64_t lead_ns) {
  // The first lead_ns of audio go at once: the loop then stays that far ahead.
  start_ns_ = platform::now_ns() - lead_ns;
  event_ = platform::schedule_at(platform::now_ns(), [this] { tick(); });
}

// One packet per event: the next is due when the audio of this one has played.
void PhoneMediaLoop::tick() {
  event_ = 0;
  if (peer_.stream_state() != sim::avdtp::StreamState::kStreaming) {
    done_ = true;
    return;
  }
  std::optional<sim::audio::MediaPacket> packet = encoder_->next_packet(source_);
  if (!packet) {
    done_ = true;
    return;
  }
  if (peer_.send_media(packet->bytes)) {
    ++stats_.packets_sent;
    stats_.frames_sent += static_cast<uint64_t>(packet->frames);
    stats_.samples_sent += packet->samples;
  } else {
    ++stats_.packets_refused;
  }
  pacer_.sent(packet->samples);
  const int64_t due = start_ns_ + static_cast<int64_t>(pacer_.next_due_ns());
  event_ = platform::schedule_at(std::max(due, platform::now_ns()), [this] { tick(); });
}

}  // namespace cvnsim
