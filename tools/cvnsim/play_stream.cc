#include "tools/cvnsim/play_stream.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "driver/a2dp/a2dp_context.h"
#include "driver/avdtp/avdtp_engine.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/status.h"
#include "platform/win32/wave_devices.h"
#include "platform/win32/wave_pulse.h"
#include "sim/audio/media_decoder.h"
#include "sim/audio/media_encoder.h"
#include "tools/cvnsim/pc_view.h"
#include "sim/world/world_pc.h"
#include "tools/cvnsim/play_media.h"
#include "tools/cvnsim/remotes.h"

namespace cvnsim {

namespace {

constexpr int64_t kAirDelayNs = 1'000'000;  // one way, as cvnsim connect has it
constexpr int64_t kConnectLimitNs = platform::seconds(30);
// What may still be in flight when the programme ends: the air delay and the
// PC's work-item queue, with room to spare.
constexpr int64_t kDrainNs = platform::ms(200);
// A media packet is never longer than the PC's receive buffer.
constexpr size_t kMaxMediaPacket = 1024;
// What the audio service keeps pending on the SinkStream.
constexpr unsigned kSinkReads = 31;
constexpr uint32_t kSinkReadLength = 1024;

// After the programme the speakers still play what the service's ring holds
// (40 buffers of 4096 octets, under a second at 44.1 kHz stereo, more for
// slower streams).
constexpr uint32_t kServiceRunning = 4;  // SERVICE_RUNNING
constexpr int64_t kRingOutNs = platform::seconds(3);

// Virtual time in which a sender that is not stuck reads some of the programme.
constexpr int64_t kStretchNs = platform::seconds(1);
// Longest wait for an application's call before the stretch is looked at again.
constexpr int64_t kAppPollNs = platform::ms(100);

void AddDrop(PlayResult* result, const char* reason, uint64_t count) {
  if (count == 0) return;
  result->drops.push_back(std::string(reason) + " " + std::to_string(count));
}

}  // namespace

void SpeakerTap::record(std::span<const int16_t> pcm) {
  std::lock_guard<std::mutex> guard(lock_);
  pending_.insert(pending_.end(), pcm.begin(), pcm.end());
}

void SpeakerTap::take(std::vector<int16_t>* pcm) {
  std::lock_guard<std::mutex> guard(lock_);
  pcm->swap(pending_);
  pending_.clear();
}

PlayStream::PlayStream(const PlayOptions& options) : options_(options) {}

PlayStream::~PlayStream() { finish(); }

bool PlayStream::prepare(std::string* error) {
  prepared_ = true;
  traces_ = std::make_unique<RunTraces>(options_.common);
  sim::world::Options world = WorldOptions(options_.common, kAirDelayNs);
  world.realtime = options_.realtime;
  sim::world::ServiceOptions service = ServiceFor(options_.common);
  // The tool reading the SinkStream itself leaves no room for the service's reader.
  if (options_.to_pc && !options_.service) service.present = false;
  if (with_service()) {
    namespace wave = platform::win32::wave;
    if (options_.wave == PlayOptions::Wave::kSpeakers) {
      tap_ = std::make_shared<SpeakerTap>();
      speakers_ = std::make_shared<wave::VirtualSpeakers>(
          std::vector<wave::Format>{},
          [tap = tap_](const wave::Format&, std::span<const int16_t> pcm) { tap->record(pcm); });
      service.wave_devices = std::vector<std::shared_ptr<wave::Output>>{speakers_};
    } else if (options_.wave == PlayOptions::Wave::kLive) {
      live_ = wave::LiveSound::create("cvnsim", error);
      if (!live_) return false;
      service.wave_devices = std::vector<std::shared_ptr<wave::Output>>{live_};
    } else {
      service.wave_devices = std::vector<std::shared_ptr<wave::Output>>{};
    }
  }
  world_ = std::make_unique<sim::world::World>(world, service);
  if (!world_->ok()) {
    *error = world_->error();
    return false;
  }
  if (with_service() && world_->service_state() != kServiceRunning) {
    *error = "the audio service did not start";
    return false;
  }
  if (service.present) service_ = std::make_unique<ServiceRun>(*world_);
  if (!options_.common.crash_service.empty()) {
    if (!service_) {
      *error = "--crash-service: the PC has no audio service";
      return false;
    }
    std::string crash_error;
    if (!service_->arm_crash(options_.common.crash_service, &crash_error)) {
      *error = "--crash-service: " + crash_error;
      return false;
    }
  }
  remote_ = options_.to_pc ? MakeRemote("phone", service.present, options_.phone_rates_and_modes)
                           : MakeRemote("headset", service.present);
  if (options_.common.verbose) {
    remote_->peer().on_event = [](const sim::avdtp::PeerEvent& e) {
      std::printf("%s\n", sim::avdtp::FormatEvent(e).c_str());
    };
  }
  world_->add_remote(remote_.get());
  if (options_.jitter.distribution != sim::Jitter::Distribution::kNone) {
    world_->radio().set_jitter(address(), options_.jitter);
  }
  if (options_.to_pc && !options_.app_actions.empty()) app_ = std::make_unique<PlayApp>(options_.app_actions);
  traces_->faults().OnRemote(*world_, address());
  return true;
}

std::optional<sim::audio::SbcConfig> PlayStream::connect(PlayResult* result) {
  // The headset is connected by the driver's own auto-connect at start.
  for (int32_t status : world_->pair(address())) {
    if (!NT_SUCCESS(status)) {
      std::fprintf(stderr, "cvnsim play: the PC's role device did not start\n");
      return std::nullopt;
    }
  }
  const UCHAR role = options_.to_pc ? A2DP_ROLE_SINK : A2DP_ROLE_SOURCE;
  if (with_service()) {
    remote_->start();  // the service reads the SinkStream once the stream opens
  } else if (options_.to_pc) {
    reader_ = std::make_unique<sim::user::SinkStreamReader>(kSinkReads, kSinkReadLength);
    if (const uint32_t error = reader_->start()) {
      std::fprintf(stderr, "cvnsim play: \\\\.\\CvnA2dpSn\\SinkStream not opened: error %u\n", error);
      return std::nullopt;
    }
    remote_->start();
  }
  sim::avdtp::Peer& peer = remote_->peer();
  result->streaming = platform::run_until(
      [&] {
        return RoleState(*world_, address(), role) == A2DP_STATE_STREAMING &&
               peer.stream_state() == sim::avdtp::StreamState::kStreaming;
      },
      kConnectLimitNs);
  streaming_ns_ = platform::now_ns();
  const auto info = peer.configuration();
  if (!result->streaming || !info) return std::nullopt;
  const auto config = sim::audio::SbcConfig::from_codec_info(info->ToOctets());
  if (config) result->configuration = config->describe() + (peer.content_protection() ? ", SCMS-T" : "");
  return config;
}

bool PlayStream::play(const sim::audio::SbcConfig& config, sim::audio::PcmSource& input, const PcmOut& out,
                      PlayResult* result) {
  return options_.to_pc ? play_to_pc(config, input, out, result) : play_to_headset(config, input, out, result);
}

void PlayStream::Drain() { platform::advance(kDrainNs); }

// The programme's end is not known ahead (a file may hold less than it
// says): time runs while the sender keeps reading it, a second of virtual
// time at a stretch, the receiver's PCM handed on as it comes. A stretch in
// which the sender read nothing means it is stuck.
namespace {

template <typename Progress, typename Done, typename Collect>
bool RunProgramme(Progress progress, Done done, Collect collect, AppActionRunner* app = nullptr) {
  uint64_t before = progress();
  int64_t stretch_end = platform::now_ns() + kStretchNs;
  for (;;) {
    // An application's actions start at their times, its calls return as they come.
    int64_t limit = stretch_end - platform::now_ns();
    if (app) {
      app->step();
      const int64_t at = app->next_at();
      if (at == AppActionRunner::kWaitingForCall) {
        limit = std::min(limit, kAppPollNs);
      } else if (at != INT64_MAX) {
        limit = std::min(limit, std::max<int64_t>(at - platform::now_ns(), 0));
      }
    }
    const int64_t until = platform::now_ns() + limit;
    platform::run_until(
        [&] {
          collect();
          return done() || (app && app->call_returned());
        },
        limit);
    if (done()) return true;
    if (app && app->call_returned()) continue;
    if (platform::now_ns() < until) platform::advance(until - platform::now_ns());
    if (platform::now_ns() >= stretch_end) {
      if (progress() == before) return false;
      before = progress();
      stretch_end = platform::now_ns() + kStretchNs;
    }
  }
}

}  // namespace

bool PlayStream::play_to_pc(const sim::audio::SbcConfig& config, sim::audio::PcmSource& input, const PcmOut& out,
                            PlayResult* result) {
  sim::avdtp::Peer& peer = remote_->peer();
  sim::audio::SbcEncoderOptions encoding;
  encoding.config = config;
  encoding.bitpool = config.highest_usable_bitpool();
  encoding.mtu = std::min<size_t>(remote_->media_mtu(), kMaxMediaPacket);
  encoding.content_protection = peer.content_protection();
  std::string error;
  auto encoder = sim::audio::SbcMediaEncoder::create(encoding, &error);
  if (!encoder) {
    std::fprintf(stderr, "cvnsim play: the phone's encoder: %s\n", error.c_str());
    return false;
  }
  // What the SinkStream's reads completed since the last look, as PCM.
  std::vector<uint8_t> bytes;
  std::vector<int16_t> pcm;
  auto collect = [&] {
    if (tap_) {
      tap_->take(&pcm);
      if (!pcm.empty()) out(pcm);
      return;
    }
    if (!reader_) return;
    reader_->take_pcm(&bytes);
    reader_->take_lengths();  // not kept: the run's memory stays the same
    if (bytes.empty()) return;
    pcm.resize(bytes.size() / sizeof(int16_t));
    std::memcpy(pcm.data(), bytes.data(), pcm.size() * sizeof(int16_t));
    out(pcm);
  };
  PhoneMediaLoop loop(peer, std::move(encoder), input);
  loop.start(static_cast<int64_t>(options_.phone_lead_seconds * 1e9));
  if (!RunProgramme([&] { return loop.stats().samples_sent; }, [&] { return loop.done(); }, collect,
                    app_ ? &app_->runner() : nullptr)) {
    std::fprintf(stderr, "cvnsim play: the phone stopped sending\n");
  }
  if (app_) {
    app_->finish();
    collect();
  }
  Drain();
  if (reader_) {
    // The handle's cleanup cancels the reads still pending.
    reader_->stop();
  } else {
    platform::run_until([&] {
      collect();
      return false;
    }, kRingOutNs);
  }
  collect();

  const PhoneStats& sent = loop.stats();
  result->bitpool = encoding.bitpool;
  result->packets_sent = sent.packets_sent;
  result->frames_sent = sent.frames_sent;
  const uint64_t no_read = traces_->sink_blocks_dropped();
  // Every completed read holds one decoded frame's PCM (a frame is shorter
  // than a read); the service's reads are not the tool's to count.
  result->frames_received = reader_ ? reader_->reads_completed()
                                    : sent.frames_sent - std::min<uint64_t>(no_read, sent.frames_sent);
  if (with_service()) speaker_results(result);
  AddDrop(result, "packets the phone could not send", sent.packets_refused);
  AddDrop(result, "frames the driver dropped: no read pending", no_read);
  const uint64_t reached = result->frames_received + no_read;
  AddDrop(result, "frames the PC did not decode", sent.frames_sent > reached ? sent.frames_sent - reached : 0);
  AddDrop(result, "frames cut by a short read", traces_->sink_blocks_cut());
  result->frames_dropped = sent.frames_sent > result->frames_received ? sent.frames_sent - result->frames_received : 0;
  // The driver keeps no packet count: every sent packet crosses the loss-free air.
  result->packets_received = sent.packets_sent;
  return true;
}

void PlayStream::speaker_results(PlayResult* result) const {
  result->speakers = true;
  if (live_) {
    result->speaker_frames = live_->frames_played();
    return;
  }
  if (!speakers_) return;
  const auto report = speakers_->report();
  result->speaker_frames = report.frames_played;
  result->underruns = report.underruns.size();
  result->underrun_seconds = static_cast<double>(report.underrun_ns()) / platform::kNsPerSecond;
  if (report.first_sample_ns >= 0 && streaming_ns_ >= 0) {
    result->start_latency_seconds = static_cast<double>(report.first_sample_ns - streaming_ns_) / platform::kNsPerSecond;
  }
}

bool PlayStream::play_to_headset(const sim::audio::SbcConfig& config, sim::audio::PcmSource& input, const PcmOut& out,
                                 PlayResult* result) {
  sim::avdtp::Peer& peer = remote_->peer();
  std::string error;
  auto decoder = sim::audio::SbcMediaDecoder::create(config, peer.content_protection(), &error);
  A2dpContext* source = RoleContext(*world_, address(), A2DP_ROLE_SOURCE);
  if (!decoder || source == nullptr || source->Codec == nullptr) {
    std::fprintf(stderr, "cvnsim play: the headset's decoder or the PC's source: %s\n", error.c_str());
    return false;
  }
  peer.on_media = [&](std::span<const uint8_t> packet) { decoder->receive(packet); };
  const A2dpCodecContext& codec = *source->Codec;
  // The PC counts packets in its 16-bit sequence number and frames in its
  // 32-bit timestamp; the run adds up their steps, which are small between
  // two looks, so the counts never wrap.
  uint64_t packets = 0, encoded = 0;
  USHORT sequence = codec.SequenceNumber;
  ULONG timestamp = codec.Timestamp;
  std::vector<int16_t> pcm;
  auto collect = [&] {
    packets += static_cast<USHORT>(codec.SequenceNumber - sequence);
    encoded += static_cast<ULONG>(codec.Timestamp - timestamp);
    sequence = codec.SequenceNumber;
    timestamp = codec.Timestamp;
    decoder->take_pcm(&pcm);
    if (!pcm.empty()) out(pcm);
  };

  // Windows plays into the endpoint the stream's opening made: the audio
  // engine's render stream, which runs the AVDTP stream while it runs.
  std::unique_ptr<platform::audio::RenderStream> render;
  if (!OpenRender(&render)) return false;
  const NTSTATUS started = render->start(
      [&input](std::span<int16_t> pcm) { return input.read(pcm); }, options_.keep_lateness);
  if (!NT_SUCCESS(started)) {
    std::fprintf(stderr, "cvnsim play: the audio engine did not start: 0x%08X\n", static_cast<unsigned>(started));
    return false;
  }
  if (!RunProgramme([&] { return render->stats().position_frames.load(); }, [&] { return render->done(); }, collect)) {
    std::fprintf(stderr, "cvnsim play: the render stream stopped\n");
  }
  Drain();
  collect();
  peer.on_media = nullptr;
  const platform::audio::RenderStats& rs = render->stats();
  result->render = rs;
  result->render_packet_frames = render->packet_frames();
  result->render_period_ms = render->period_ms();
  if (!NT_SUCCESS(rs.end_status)) {
    std::fprintf(stderr, "cvnsim play: the render stream ended early: 0x%08X\n", static_cast<unsigned>(rs.end_status));
  }

  const sim::audio::DecoderStats& got = decoder->stats();
  result->bitpool = codec.Handle.bitpool;
  result->packets_sent = packets;
  result->frames_sent = encoded - codec.FramesInPacket;
  result->packets_received = got.packets;
  result->frames_received = got.frames_decoded;
  const uint64_t render_frames = rs.position_frames / static_cast<uint64_t>(config.samples_per_frame());
  AddDrop(result, "frames the PC did not encode", render_frames > encoded ? render_frames - encoded : 0);
  AddDrop(result, "frames left in the PC's unsent last packet", codec.FramesInPacket);
  AddDrop(result, "frames refused by the headset", got.frames_dropped_total());
  AddDrop(result, "packets refused by the headset", got.packets_dropped_total());
  if (got.frames_dropped_total() + got.packets_dropped_total() != 0) result->drops.push_back(got.describe());
  result->frames_dropped = result->frames_sent > got.frames_decoded ? result->frames_sent - got.frames_decoded : 0;
  return true;
}

bool PlayStream::OpenRender(std::unique_ptr<platform::audio::RenderStream>* render) {
  PDEVICE_OBJECT device = sim::world::NodeDevice(*world_, address(), sim::world::Role::kSource);
  for (const platform::audio::Endpoint& e : platform::audio::endpoints()) {
    if (e.device != device) continue;
    const NTSTATUS status = platform::audio::RenderStream::open(e, {}, render);
    if (NT_SUCCESS(status)) return true;
    std::fprintf(stderr, "cvnsim play: no render stream on the endpoint: 0x%08X\n", static_cast<unsigned>(status));
    return false;
  }
  std::fprintf(stderr, "cvnsim play: the PC shows no Bluetooth speaker endpoint\n");
  return false;
}

bool PlayStream::finish() {
  if (!prepared_) return true;
  prepared_ = false;
  app_.reset();
  reader_.reset();
  if (world_ && remote_) world_->remove_remote(remote_.get());
  if (service_ && options_.print_summary) std::printf("%s\n", service_->summary().c_str());
  service_.reset();
  world_.reset();
  remote_.reset();
  traces_.reset();
  return PoolEmptyAtEnd("play");
}

}  // namespace cvnsim
