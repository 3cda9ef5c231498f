/*
 * Drives the two sending ends of a run as self-rescheduling platform events. Each tick does one
 * packet of work and books the next, until input runs out or, for the phone, streaming stops. Due
 * times count from a fixed start, so lateness in one tick doesn't add up. The encoder, peer and
 * PCM sources must outlive the loops that use them.
 */
#include "tools/cvnsim/play_media.h"

#include <algorithm>
#include <cstring>

#include "driver/a2dp/a2dp_media.h"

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
  // This event has fired, so its id is cleared; the destructor then cancels only one still
  // pending.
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
  // Refused packets advance the pacer too: their audio is lost, not retried, and the timeline
  // keeps moving.
  pacer_.sent(packet->samples);
  const int64_t due = start_ns_ + static_cast<int64_t>(pacer_.next_due_ns());
  // With a 100 ms lead, a first packet of 20 ms is due 80 ms ago; clamping to now sends packets
  // back to back until the lead is used up.
  event_ = platform::schedule_at(std::max(due, platform::now_ns()), [this] { tick(); });
}

RenderStandIn::RenderStandIn(A2dpContext* source, sim::audio::PcmSource& input)
    : source_(source),
      input_(input),
      channels_(static_cast<size_t>(input.format().channels)),
      // 10 ms is a whole number of frames at every SBC rate (160, 320, 441, 480).
      packet_frames_(static_cast<size_t>(input.format().sample_rate_hz) / 100),
      cyclic_(kCyclicFrames * channels_) {}

RenderStandIn::~RenderStandIn() {
  if (event_ != 0) platform::cancel_event(event_);
}

void RenderStandIn::start() {
  start_ns_ = platform::now_ns();
  event_ = platform::schedule_at(start_ns_, [this] { tick(); });
}

void RenderStandIn::tick() {
  event_ = 0;
  const size_t frames = fill(packet_frames_);
  if (frames == 0) {
    done_ = true;
    return;
  }
  hand_on(position_, frames);
  position_ = (position_ + frames) % kCyclicFrames;
  ++stats_.packets;
  stats_.frames += frames;
  const int64_t next = start_ns_ + static_cast<int64_t>(stats_.packets) * kPacketPeriodNs;
  event_ = platform::schedule_at(next, [this] { tick(); });
}

size_t RenderStandIn::fill(size_t frames) {
  size_t done = 0;
  while (done < frames) {
    const size_t at = (position_ + done) % kCyclicFrames;
    const size_t run = std::min(frames - done, kCyclicFrames - at);
    const size_t got = input_.read(std::span<int16_t>(cyclic_.data() + at * channels_, run * channels_));
    done += got;
    // A short read ends the fill. The partial packet still goes out, and a later tick that reads
    // nothing sets done_.
    if (got < run) break;
  }
  return done;
}

void RenderStandIn::hand_on(size_t offset_frames, size_t frames) {
  // At 441 frames a packet, the tenth starts at 3969: 127 frames reach the buffer's end and 314
  // follow from offset 0, where the next packet then starts at 314.
  const size_t first = std::min(frames, kCyclicFrames - offset_frames);
  const size_t bytes_per_frame = channels_ * sizeof(int16_t);
  auto piece = [&](size_t at, size_t count) {
    A2dpSourcePcmIntake(source_, reinterpret_cast<const UCHAR*>(cyclic_.data() + at * channels_),
                        static_cast<ULONG>(count * bytes_per_frame));
    ++stats_.pieces;
  };
  piece(offset_frames, first);
  if (first < frames) piece(0, frames - first);
}

}  // namespace cvnsim
