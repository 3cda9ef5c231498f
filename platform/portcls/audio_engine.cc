/*
 * Finds render endpoints by matching wave filters to the topology filters they connect to, and
 * plays a client's PCM into one of them packet by packet. RenderStream::open settles the format
 * with the filter and prepares pin, buffer and events; start then hands the stream to a thread
 * running Run. On each notification that thread reads the packet count, pulls audio from the
 * client's callback into the cyclic buffer and passes the packet to the pin. It closes the pin
 * itself and sets done_ last, while a stream that never started is closed by its destructor.
 */
#include "platform/portcls/audio_engine.h"

#include <algorithm>
#include <cstring>

#include "platform/kernel/clock.h"
#include "platform/kernel/object.h"
#include "platform/kernel/status.h"

namespace platform::audio {

namespace {

using platform::portcls::Filter;

// A wake-up that comes this long after the next one was due means the stream is stuck.
constexpr int64_t kWaitLimitNs = platform::seconds(2);
constexpr ULONG kRenderPin = 0;

std::span<const uint8_t> Bytes(const void* p, size_t n) { return {static_cast<const uint8_t*>(p), n}; }

// The range the engine asks with: the pin's own first audio range, as it
// reads the pin's ranges before it chooses a format.
bool PinRange(const Filter& wave, ULONG pin, KSDATARANGE_AUDIO* out) {
  const PCFILTER_DESCRIPTOR* d = platform::portcls::descriptor(wave);
  if (d == nullptr || pin >= d->PinCount) return false;
  const KSPIN_DESCRIPTOR& k = d->Pins[pin].KsPinDescriptor;
  for (ULONG i = 0; i < k.DataRangesCount; ++i) {
    const KSDATARANGE* r = k.DataRanges[i];
    if (r == nullptr) continue;
    // The size check comes before the copy because the array holds ranges of different lengths
    // behind a common header, and the copy reads a whole KSDATARANGE_AUDIO.
    if (r->FormatSize >= sizeof(KSDATARANGE_AUDIO) && r->MajorFormat == KSDATAFORMAT_TYPE_AUDIO) {
      std::memcpy(out, r, sizeof(*out));
      // The copy travels without the attribute list that may follow the original, so a flag
      // announcing one must not stay set.
      out->DataRange.Flags = 0;
      return true;
    }
    if (r->Flags & KSDATARANGE_ATTRIBUTES) ++i;  // its attribute list follows
  }
  return false;
}

// One low bit per channel: 4 channels give (1 << 4) - 1 = 0xF.
ULONG ChannelMask(ULONG channels) { return channels == 2 ? KSAUDIO_SPEAKER_STEREO : (1u << channels) - 1; }

// The pin's format as the RAW mode plays it: the intersection's wave format,
// extensible.
KSDATAFORMAT_WAVEFORMATEXTENSIBLE Extensible(const KSDATAFORMAT_WAVEFORMATEX& f) {
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE x{};
  x.DataFormat = f.DataFormat;
  // FormatSize must grow with the structure, since the source's size covers only the shorter
  // WAVEFORMATEX form. Flags are cleared because no attribute list follows yet; WithMode adds one
  // where it is wanted.
  x.DataFormat.FormatSize = sizeof(x);
  x.DataFormat.Flags = 0;
  x.WaveFormatExt.Format = f.WaveFormatEx;
  x.WaveFormatExt.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  x.WaveFormatExt.Format.cbSize = WAVEFORMATEXTENSIBLE_EXTRA;
  x.WaveFormatExt.Samples.wValidBitsPerSample = f.WaveFormatEx.wBitsPerSample;
  x.WaveFormatExt.dwChannelMask = ChannelMask(f.WaveFormatEx.nChannels);
  x.WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  return x;
}

// The format with its attribute list: the signal-processing mode.
std::vector<uint8_t> WithMode(const KSDATAFORMAT_WAVEFORMATEXTENSIBLE& format, const GUID& mode) {
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE flagged = format;
  flagged.DataFormat.Flags |= KSDATAFORMAT_ATTRIBUTES;
  KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE attribute{};
  attribute.AttributeHeader.Size = sizeof(attribute);
  attribute.AttributeHeader.Attribute = KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE;
  attribute.SignalProcessingMode = mode;
  // The list's size counts its own header as well as the one attribute. FormatSize of the format
  // in front of it stays as it was; the flag alone tells that a list follows.
  const KSMULTIPLE_ITEM list{sizeof(KSMULTIPLE_ITEM) + sizeof(attribute), 1};
  std::vector<uint8_t> out(sizeof(flagged) + sizeof(list) + sizeof(attribute));
  std::memcpy(out.data(), &flagged, sizeof(flagged));
  std::memcpy(out.data() + sizeof(flagged), &list, sizeof(list));
  std::memcpy(out.data() + sizeof(flagged) + sizeof(list), &attribute, sizeof(attribute));
  return out;
}

// The part of a KSP_PIN after its KSPROPERTY, which is what property() takes as instance: the pin
// number first, the rest zero.
std::vector<uint8_t> PinInstance(ULONG pin) {
  std::vector<uint8_t> instance(sizeof(KSP_PIN) - sizeof(KSPROPERTY), 0);
  std::memcpy(instance.data(), &pin, sizeof(pin));
  return instance;
}

// The topology pin that has a jack: the one the filter's internal route leads to.
ULONG JackPin(const Filter& topology, ULONG from) {
  const PCFILTER_DESCRIPTOR* d = platform::portcls::descriptor(topology);
  if (d == nullptr) return from;
  for (ULONG i = 0; i < d->ConnectionCount; ++i) {
    const PCCONNECTION_DESCRIPTOR& c = d->Connections[i];
    // Only a direct pin-to-pin connection counts, and the first one wins; a route through a node
    // is not followed. Without a match the caller gets its own pin back.
    if (c.FromNode == PCFILTER_NODE && c.FromNodePin == from && c.ToNode == PCFILTER_NODE) return c.ToNodePin;
  }
  return from;
}

}  // namespace

std::vector<Endpoint> endpoints() {
  std::vector<Endpoint> out;
  const auto filters = platform::portcls::filters();
  for (const platform::portcls::PhysicalConnection& c : platform::portcls::connections()) {
    // Names are compared together with the device, so equal subdevice names on two adapters do not
    // mix.
    const auto from = std::find_if(filters.begin(), filters.end(), [&](const auto& f) {
      return f.device == c.device && f.name == c.from;
    });
    const auto to = std::find_if(filters.begin(), filters.end(), [&](const auto& f) {
      return f.device == c.device && f.name == c.to;
    });
    // Only wave-to-topology connections are render endpoints; the opposite direction is skipped,
    // as is a connection whose filter is not in the list taken above.
    if (from == filters.end() || to == filters.end() || !from->wave || to->wave) continue;
    out.push_back({c.device, from->name, to->name, from->audio_link, to->audio_link, c.to_pin});
  }
  return out;
}

NTSTATUS read_jack(const Endpoint& endpoint, KSJACK_DESCRIPTION* jack) {
  Filter topology = platform::portcls::open_filter(endpoint.topology_link);
  if (topology == nullptr) return STATUS_DEVICE_REMOVED;
  const std::vector<uint8_t> instance = PinInstance(JackPin(topology, endpoint.topology_pin));
  // The size first, as the engine asks it.
  auto size = platform::portcls::property(topology, KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, KSPROPERTY_TYPE_GET,
                                          instance, 0);
  // With an empty buffer the expected answer is STATUS_BUFFER_OVERFLOW plus the size needed. Plain
  // success here would mean there is no description to fetch, so it is turned into a failure.
  if (size.status != STATUS_BUFFER_OVERFLOW) return NT_SUCCESS(size.status) ? STATUS_UNSUCCESSFUL : size.status;
  // This minimum also protects the two copies below, because the second request's value buffer is
  // made this large.
  if (size.returned < sizeof(KSMULTIPLE_ITEM) + sizeof(KSJACK_DESCRIPTION)) return STATUS_UNSUCCESSFUL;
  auto reply = platform::portcls::property(topology, KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION,
                                           KSPROPERTY_TYPE_GET, instance, size.returned);
  if (!NT_SUCCESS(reply.status)) return reply.status;
  KSMULTIPLE_ITEM header;
  std::memcpy(&header, reply.value.data(), sizeof(header));
  if (header.Count == 0 || header.Size > reply.value.size()) return STATUS_UNSUCCESSFUL;
  // Only the first description is taken, however many the header counts. The caller's jack is
  // written on this path alone and keeps its content on every failure.
  std::memcpy(jack, reply.value.data() + sizeof(header), sizeof(*jack));
  return STATUS_SUCCESS;
}

// The one-shot goes to the topology filter as a GET with neither instance nor value; the property
// identifier alone carries the request.
NTSTATUS choose(const Endpoint& endpoint, bool connect) {
  Filter topology = platform::portcls::open_filter(endpoint.topology_link);
  if (topology == nullptr) return STATUS_DEVICE_REMOVED;
  return platform::portcls::property(topology, KSPROPSETID_BtAudio,
                                     connect ? KSPROPERTY_ONESHOT_RECONNECT : KSPROPERTY_ONESHOT_DISCONNECT,
                                     KSPROPERTY_TYPE_GET, {}, 0)
      .status;
}

NTSTATUS RenderStream::open(const Endpoint& endpoint, const RenderOptions& options,
                            std::unique_ptr<RenderStream>* out) {
  out->reset();
  // Both values must be nonzero: the notification count is a divisor in period_ms and WritePacket,
  // and a zero packet length would give packets without frames.
  if (options.notifications == 0 || options.packet_ms == 0) return STATUS_INVALID_PARAMETER;
  KSJACK_DESCRIPTION jack{};
  NTSTATUS status = read_jack(endpoint, &jack);
  if (!NT_SUCCESS(status)) return status;
  if (!jack.IsConnected) return STATUS_DEVICE_NOT_CONNECTED;

  Filter wave = platform::portcls::open_filter(endpoint.wave_link);
  if (wave == nullptr) return STATUS_DEVICE_REMOVED;
  std::vector<GUID> pin_modes;
  // A failing mode query does not fail the open; the pin is then opened with the plain format,
  // without a mode attribute.
  const bool raw = NT_SUCCESS(platform::portcls::modes(wave, kRenderPin, &pin_modes)) &&
                   std::find(pin_modes.begin(), pin_modes.end(), AUDIO_SIGNALPROCESSINGMODE_RAW) != pin_modes.end();
  KSDATARANGE_AUDIO range;
  if (!PinRange(wave, kRenderPin, &range)) return STATUS_NO_MATCH;
  std::vector<uint8_t> intersection;
  status = platform::portcls::intersect(wave, kRenderPin, range, &intersection);
  if (!NT_SUCCESS(status)) return status;
  if (intersection.size() < sizeof(KSDATAFORMAT_WAVEFORMATEX)) return STATUS_NO_MATCH;
  KSDATAFORMAT_WAVEFORMATEX base;
  std::memcpy(&base, intersection.data(), sizeof(base));
  const KSDATAFORMAT_WAVEFORMATEXTENSIBLE format = Extensible(base);

  status = platform::portcls::property(wave, KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, KSPROPERTY_TYPE_SET,
                                       PinInstance(kRenderPin), sizeof(format), Bytes(&format, sizeof(format)))
               .status;
  if (!NT_SUCCESS(status)) return status;

  // From here on an early return destroys the stream, and its destructor closes whatever pin was
  // opened, as started_ is still false.
  std::unique_ptr<RenderStream> s(new RenderStream);
  s->options_ = options;
  s->filter_ = wave;
  s->rate_ = format.WaveFormatExt.Format.nSamplesPerSec;
  s->channels_ = format.WaveFormatExt.Format.nChannels;
  s->block_align_ = format.WaveFormatExt.Format.nBlockAlign;
  // At 48000 Hz and 10 ms this is 480 frames; with 4 octets a frame and 2 notifications the buffer
  // asked for below is 3840 octets. The size granted goes to buffer_size_, from which the later
  // packet arithmetic starts.
  s->packet_frames_ = s->rate_ * options.packet_ms / 1000;
  const std::vector<uint8_t> request =
      raw ? WithMode(format, AUDIO_SIGNALPROCESSINGMODE_RAW)
          : std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(&format),
                                 reinterpret_cast<const uint8_t*>(&format) + sizeof(format));
  status = platform::portcls::open_pin(wave, kRenderPin, request, false, &s->pin_);
  if (!NT_SUCCESS(status)) return status;
  const ULONG size = s->packet_frames_ * s->block_align_ * options.notifications;
  PVOID buffer = nullptr;
  status = s->pin_->allocate_buffer_with_notification(options.notifications, size, &buffer, &s->buffer_size_);
  if (!NT_SUCCESS(status)) return status;
  s->buffer_ = static_cast<UCHAR*>(buffer);
  // The notification event resets itself with each satisfied wait, so one signal gives one
  // wake-up. The stop event stays set once signalled. Both are members of the heap object, so
  // their addresses survive the move into *out.
  KeInitializeEvent(&s->notification_, SynchronizationEvent, FALSE);
  KeInitializeEvent(&s->stop_, NotificationEvent, FALSE);
  status = s->pin_->register_notification_event(&s->notification_);
  if (!NT_SUCCESS(status)) return status;
  *out = std::move(s);
  return STATUS_SUCCESS;
}

RenderStream::~RenderStream() {
  // A running engine thread uses this object, so it is asked to stop and given time to finish
  // first. Its own Close has then released the pin; the call at the end is for a stream that never
  // ran.
  if (started_ && !done_) {
    request_stop();
    platform::run_until([this] { return done_.load(); }, kWaitLimitNs * 4);
  }
  if (thread_) ZwClose(thread_);
  if (!started_) Close();
}

ULONG RenderStream::period_ms() const {
  // For 3840 octets at 48000 Hz, 4 octets a frame and 2 notifications: 3840000 / 192000 = 20,
  // halved to 10 ms. Zero until a buffer exists.
  return buffer_size_ && rate_ ? buffer_size_ * 1000 / (rate_ * block_align_) / options_.notifications : 0;
}

NTSTATUS RenderStream::start(Fill fill, bool keep_lateness) {
  // started_ stays set after the run has ended, so a stream plays once; another run needs a new
  // one.
  if (started_) return STATUS_INVALID_DEVICE_STATE;
  fill_ = std::move(fill);
  keep_lateness_ = keep_lateness;
  // Set before the thread exists, along with fill_ and keep_lateness_, which the thread reads. If
  // creation fails it is taken back, so that the destructor closes the pin.
  started_ = true;
  platform::kernel::name_next_thread("audio engine");
  const NTSTATUS status = PsCreateSystemThread(&thread_, 0, nullptr, nullptr, nullptr, ThreadMain, this);
  if (!NT_SUCCESS(status)) {
    started_ = false;
    thread_ = nullptr;
  }
  return status;
}

void RenderStream::request_stop() {
  // Both signals are needed: the event ends a wait in progress, while the flag is seen by the loop
  // when a notification is pending too, as the wait then reports the lower index.
  stop_requested_ = true;
  KeSetEvent(&stop_, 0, FALSE);
}

void RenderStream::ThreadMain(PVOID self) { static_cast<RenderStream*>(self)->Run(); }

// Writes the client's next packet into its place in the cyclic buffer,
// silence after the client's end.
NTSTATUS RenderStream::WritePacket(ULONG number, bool* end) {
  const ULONG packet_bytes = buffer_size_ / options_.notifications;
  // Packet numbers keep rising while the places repeat: with 2 notifications, packet 5 goes to the
  // second half.
  UCHAR* at = buffer_ + (number % options_.notifications) * packet_bytes;
  size_t frames = 0;
  if (!ended_input_) {
    // The client writes straight into the cyclic buffer. It is offered samples but returns frames,
    // and must not return more than packet_frames_, since the silence length below is a
    // subtraction from the packet size.
    frames = fill_(std::span<int16_t>(reinterpret_cast<int16_t*>(at), packet_frames_ * channels_));
    stats_.frames_from_client += frames;
  }
  std::memset(at + frames * block_align_, 0, packet_bytes - frames * block_align_);
  *end = frames < packet_frames_;
  // Stays set, so fill_ is not called again after a short packet. Any later packet is all silence
  // and again flagged as end of stream.
  ended_input_ = ended_input_ || *end;
  const ULONG flags = *end ? KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM : 0;
  // A refused packet is only counted here. Its audio is not offered again, as fill_ has already
  // moved on.
  const NTSTATUS status = pin_->set_write_packet(number, flags, static_cast<ULONG>(frames * block_align_));
  if (NT_SUCCESS(status)) {
    ++stats_.packets_written;
  } else if (status == STATUS_DATA_LATE_ERROR) {
    ++stats_.late;
  } else if (status == STATUS_DATA_OVERRUN) {
    ++stats_.early;
  } else {
    ++stats_.other_refusals;
  }
  return status;
}

void RenderStream::Run() {
  NTSTATUS status = pin_->set_state(KSSTATE_PAUSE);
  // The pre-roll packet: the driver's first hand-off in RUN reads the
  // packet written after it, so it carries silence and none of the client's audio.
  if (NT_SUCCESS(status)) {
    const ULONG packet_bytes = buffer_size_ / options_.notifications;
    std::memset(buffer_, 0, packet_bytes);
    status = pin_->set_write_packet(0, 0, 0);
  }
  if (NT_SUCCESS(status)) status = pin_->set_state(KSSTATE_RUN);
  const int64_t period_ns = static_cast<int64_t>(period_ms()) * platform::kNsPerMs;
  const int64_t run_ns = platform::now_ns();
  bool end_written = false;
  ULONG last_written = 0;
  while (NT_SUCCESS(status) && !stop_requested_) {
    PVOID objects[2] = {&notification_, &stop_};
    LARGE_INTEGER timeout;
    // Negative means relative, in units of 100 ns: a 10 ms period plus the 2 s limit gives
    // -20100000.
    timeout.QuadPart = -(period_ns + kWaitLimitNs) / 100;
    const NTSTATUS wait =
        KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &timeout, nullptr);
    if (wait != STATUS_WAIT_0) {
      // A wake-up by the stop event leaves status successful, so a requested stop is not reported
      // as an error.
      if (wait == STATUS_TIMEOUT) status = STATUS_IO_TIMEOUT;
      break;
    }
    if (pin_->removed()) {
      status = STATUS_DEVICE_REMOVED;
      break;
    }
    ++stats_.notifications;
    ULONG count = 0;
    status = pin_->get_packet_count(&count);
    if (!NT_SUCCESS(status)) break;
    // The stream's n-th period ends n + 1 periods after RUN (the first
    // expiry comes two periods on): how late the engine sees it.
    const int64_t lateness = platform::now_ns() - (run_ns + (static_cast<int64_t>(count) + 1) * period_ns);
    stats_.lateness_max_ns = std::max(stats_.lateness_max_ns, lateness);
    stats_.lateness_sum_ns += lateness;
    if (keep_lateness_) stats_.lateness_ns.push_back(lateness);
    if (end_written) break;  // the last packet has played
    // A wake-up by a notification whose packet was written already (the
    // timer fired again while the last one was being written) has nothing to do.
    if (count + 1 <= last_written) continue;
    // Recorded before the write, so a refused number is not tried twice; the next notification
    // moves on to a later packet.
    last_written = count + 1;
    bool end = false;
    const NTSTATUS written = WritePacket(count + 1, &end);
    // Only removal ends the run. Late, early and other refusals are in the stats and the stream
    // goes on.
    if (written == STATUS_DEVICE_REMOVED) status = written;
    // The end counts only once the pin has accepted it. If that packet is refused, the next
    // wake-up sends a silent one with the end flag.
    end_written = end && NT_SUCCESS(written);
    // The client's position, as the engine reports it to the application.
    KSAUDIO_PRESENTATION_POSITION now{};
    if (NT_SUCCESS(pin_->get_presentation_position(&now))) stats_.position_frames = now.u64PositionInBlocks;
  }
  KSAUDIO_PRESENTATION_POSITION position{};
  // Read before Close, which drops the pin.
  if (NT_SUCCESS(pin_->get_presentation_position(&position))) stats_.position_frames = position.u64PositionInBlocks;
  stats_.end_status = status;
  Close();
  // Must stay the last step: whoever sees done_ may read the final stats or destroy the stream.
  done_ = true;
}

void RenderStream::Close() {
  // Nothing to do when open failed before it had a pin, or after an earlier Close.
  if (pin_ == nullptr) return;
  pin_->set_state(KSSTATE_PAUSE);
  pin_->set_state(KSSTATE_STOP);
  // The event is unregistered and the buffer freed while the pin still exists. The results are
  // ignored, as these calls fail on a removed subdevice and the pin must be dropped regardless.
  pin_->unregister_notification_event(&notification_);
  pin_->free_buffer();
  pin_.reset();
  filter_.reset();
}

}  // namespace platform::audio
