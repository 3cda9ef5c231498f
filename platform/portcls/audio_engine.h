// The OS's audio engine as render endpoints see it: it finds an endpoint
// when a WaveRT filter's bridge pin is physically connected to a topology
// filter, reads the endpoint's jack, and plays into it in packet mode (the
// RAW mode's format, proposed first; a cyclic buffer of two 10 ms packets;
// the next packet written on each notification, numbered from the stream's
// packet count). Its client is the small render API below, which tools and
// tests use to play audio into an endpoint and to choose "connect" or
// "disconnect" on it, as a user does in the sound settings.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/kernel/ke.h"
#include "platform/portcls/filters.h"

namespace platform::audio {

struct Endpoint {
  PDEVICE_OBJECT device = nullptr;
  std::u16string wave_name;
  std::u16string topology_name;
  std::u16string wave_link;      // KSCATEGORY_AUDIO interfaces, user-mode form
  std::u16string topology_link;
  ULONG topology_pin = 0;        // where the wave filter's bridge pin arrives
};

// The render endpoints present now, in the order their filters registered.
std::vector<Endpoint> endpoints();

// The jack the topology filter reports for its pin with a jack.
NTSTATUS read_jack(const Endpoint& endpoint, KSJACK_DESCRIPTION* jack);
// The Bluetooth one-shot "connect" (true) or "disconnect" of the endpoint.
NTSTATUS choose(const Endpoint& endpoint, bool connect);

struct RenderOptions {
  ULONG packet_ms = 10;
  ULONG notifications = 2;
};

struct RenderStats {
  RenderStats() = default;
  RenderStats(const RenderStats& o) { *this = o; }
  RenderStats& operator=(const RenderStats& o) {
    packets_written = o.packets_written;
    late = o.late;
    early = o.early;
    other_refusals = o.other_refusals;
    notifications = o.notifications;
    frames_from_client = o.frames_from_client;
    position_frames = o.position_frames.load();
    lateness_max_ns = o.lateness_max_ns;
    lateness_sum_ns = o.lateness_sum_ns;
    lateness_ns = o.lateness_ns;
    end_status = o.end_status;
    return *this;
  }
  uint64_t packets_written = 0;     // accepted by SetWritePacket
  uint64_t late = 0;                // refused: written too late
  uint64_t early = 0;               // refused: written too early
  uint64_t other_refusals = 0;
  uint64_t notifications = 0;       // wake-ups by the stream's event
  uint64_t frames_from_client = 0;  // audio frames the client gave
  std::atomic<uint64_t> position_frames{0};  // the stream's presentation position, after each packet
  int64_t lateness_max_ns = 0;      // of a wake-up against the ideal period
  int64_t lateness_sum_ns = 0;
  std::vector<int64_t> lateness_ns;  // each wake-up's, when asked for
  NTSTATUS end_status = STATUS_SUCCESS;  // what ended the run early, if anything
};

// Fills interleaved 16-bit PCM of the stream's format; the frames written.
// Fewer than asked ends the stream after them.
using Fill = std::function<size_t(std::span<int16_t> pcm)>;

class RenderStream {
 public:
  // Opens a render stream on the endpoint: jack, modes, the format from the
  // pin's range, the proposed format, the pin, the buffer and the event.
  static NTSTATUS open(const Endpoint& endpoint, const RenderOptions& options, std::unique_ptr<RenderStream>* out);
  ~RenderStream();
  RenderStream(const RenderStream&) = delete;
  RenderStream& operator=(const RenderStream&) = delete;

  ULONG sample_rate() const { return rate_; }
  ULONG channels() const { return channels_; }
  ULONG packet_frames() const { return packet_frames_; }
  ULONG period_ms() const;

  // Runs the stream on an engine thread of its own: PAUSE with the first
  // packet written, RUN, the next packet on each notification until fill
  // runs dry (end of stream), then PAUSE, STOP, the buffer freed and the pin
  // closed. keep_lateness keeps each wake-up's lateness in the stats.
  NTSTATUS start(Fill fill, bool keep_lateness = false);
  // The engine thread has ended (the audio ran out, stop() was asked, or the
  // endpoint went).
  bool done() const { return done_.load(); }
  // Asks the engine thread to end early; the caller then drives time until done().
  void request_stop();
  const RenderStats& stats() const { return stats_; }

 private:
  RenderStream() = default;
  static void ThreadMain(PVOID self);
  void Run();
  NTSTATUS WritePacket(ULONG number, bool* end);
  void Close();

  platform::portcls::Filter filter_;
  std::unique_ptr<platform::portcls::Pin> pin_;
  RenderOptions options_;
  ULONG rate_ = 0, channels_ = 0, block_align_ = 0, packet_frames_ = 0;
  UCHAR* buffer_ = nullptr;
  ULONG buffer_size_ = 0;
  KEVENT notification_;
  KEVENT stop_;
  HANDLE thread_ = nullptr;
  Fill fill_;
  bool keep_lateness_ = false;
  std::atomic<bool> started_{false};
  std::atomic<bool> done_{false};
  std::atomic<bool> stop_requested_{false};
  bool ended_input_ = false;
  RenderStats stats_;
};

}  // namespace platform::audio
