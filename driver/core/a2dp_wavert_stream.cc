// The render stream of WaveSpeaker: the cyclic buffer the audio engine
// writes in packets, the timer that stands in for the hardware clock, the
// positions, and the hand-off of each written packet to the source media path.
#include <atomic>
#include <cstring>
#include <new>

#include "driver/a2dp/a2dp_context.h"
#include "driver/a2dp/a2dp_media.h"
#include "driver/avdtp/avdtp_engine.h"
#include "driver/avdtp/avdtp_stream.h"
#include "driver/core/a2dp_adapter.h"
#include "driver/core/a2dp_device.h"
#include "driver/core/a2dp_driver.h"
#include "driver/core/a2dp_wavert.h"
#include "driver/core/trace.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/status.h"

namespace {

// All times in this stream are in 100-ns units, so 10,000,000 make one second and 10,000 one
// millisecond.
constexpr LONGLONG kHnsPerSecond = 10'000'000;
constexpr LONGLONG kHnsPerMs = 10'000;
constexpr ULONG kBufferHighestAddress = 0xFFFFFFFF;
constexpr ULONG kTimerResolutionHns = 10'000;  // 1 ms while a stream runs
constexpr LONG kNoPacket = -1;

// One registered event of a stream. The stream's list owns the entry, which comes from non-paged
// pool because the timer's DPC walks it. The event belongs to whoever registered it and must stay
// valid until it is unregistered.
struct NotificationEntry {
  LIST_ENTRY Links;
  PKEVENT Event;
};

// 100-ns units of a counter value, without overflow.
LONGLONG ToHns(LONGLONG counter, LONGLONG frequency) {
  // Whole seconds and the remainder are scaled apart, so the large counter itself is not
  // multiplied by 10,000,000. With a frequency of 3,000,000, counter 7,500,000 gives 2 *
  // 10,000,000 plus 1,500,000 * 10,000,000 / 3,000,000 = 25,000,000, or 2.5 s. The frequency must
  // not be zero.
  return counter / frequency * kHnsPerSecond + counter % frequency * kHnsPerSecond / frequency;
}

}  // namespace

// The stream works in one of two ways, told apart by NotificationCount. Above zero, the buffer is
// divided into that many packets, the timer counts packet periods in PacketCount, and
// SetWritePacket moves the positions and hands the audio on. At zero the packet calls are refused
// and GetPosition derives the movement from the clock. All the interfaces share the one count in
// Refs, and Destroy runs when it reaches zero.
struct WaveRtRenderStream final : public IDrmAudioStream,
                                  public IMiniportWaveRTStreamNotification,
                                  public IMiniportWaveRTOutputStream,
                                  public INonDelegatingUnknown {
  WaveRtRenderStream() { InitializeListHead(&NotificationEvents); }

  NTSTATUS QueryInterface(REFIID iid, PVOID* object) override { return NonDelegatingQueryInterface(iid, object); }
  ULONG AddRef() override { return NonDelegatingAddRef(); }
  ULONG Release() override { return NonDelegatingRelease(); }
  NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* object) override {
    if (object == nullptr) return STATUS_INVALID_PARAMETER;
    // The stream has several interface bases, so each pointer needs its own cast. IUnknown is
    // answered through the same base every time, since COM compares IUnknown pointers to tell
    // whether two interfaces are one object.
    if (iid == IID_IUnknown || iid == IID_IMiniportWaveRTStream || iid == IID_IMiniportWaveRTStreamNotification) {
      *object = static_cast<IMiniportWaveRTStreamNotification*>(this);
    } else if (iid == IID_IMiniportWaveRTOutputStream && !Capture) {
      *object = static_cast<IMiniportWaveRTOutputStream*>(this);
    } else if (iid == IID_IDrmAudioStream) {
      *object = static_cast<IDrmAudioStream*>(this);
    } else {
      *object = nullptr;
      return STATUS_INVALID_PARAMETER;
    }
    NonDelegatingAddRef();
    return STATUS_SUCCESS;
  }
  ULONG NonDelegatingAddRef() override { return ++Refs; }
  ULONG NonDelegatingRelease() override {
    // The new count is kept in a local because Destroy frees this object, after which Refs can no
    // longer be read.
    const ULONG left = --Refs;
    if (left == 0) Destroy();
    return left;
  }

  // IDrmAudioStream
  NTSTATUS SetContentId(ULONG content_id, PCDRMRIGHTS) override {
    const ULONG previous = ContentId;
    // The new ID is stored before the miniport recomputes the mix, since the mix is made from the
    // IDs the streams hold. If no mix can be made, the previous ID comes back and the caller gets
    // the error.
    ContentId = content_id;
    const NTSTATUS status = Miniport->UpdateDrmRights();
    if (!NT_SUCCESS(status)) ContentId = previous;
    return status;
  }

  // IMiniportWaveRTStream
  NTSTATUS SetFormat(PKSDATAFORMAT) override { return STATUS_NOT_SUPPORTED; }
  NTSTATUS SetState(KSSTATE state) override;
  NTSTATUS GetPosition(PKSAUDIO_POSITION position) override;
  NTSTATUS AllocateAudioBuffer(ULONG requested, PMDL* mdl, ULONG* size, ULONG* offset,
                               MEMORY_CACHING_TYPE* cache) override {
    const NTSTATUS status = AllocateBuffer(requested, mdl, size, offset, cache);
    // Zero marks a buffer without packets, for which SetWritePacket, GetPacketCount and the
    // presentation position return STATUS_NOT_SUPPORTED.
    if (NT_SUCCESS(status)) NotificationCount = 0;
    return status;
  }
  void FreeAudioBuffer(PMDL mdl, ULONG) override { FreeBuffer(mdl); }
  void GetHWLatency(PKSRTAUDIO_HWLATENCY latency) override { *latency = KSRTAUDIO_HWLATENCY{0, 0, 0}; }
  NTSTATUS GetPositionRegister(PKSRTAUDIO_HWREGISTER) override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS GetClockRegister(PKSRTAUDIO_HWREGISTER) override { return STATUS_NOT_IMPLEMENTED; }

  // IMiniportWaveRTStreamNotification
  NTSTATUS AllocateBufferWithNotification(ULONG notifications, ULONG requested, PMDL* mdl, ULONG* size, ULONG* offset,
                                          MEMORY_CACHING_TYPE* cache) override {
    // The request must divide evenly into packets, and the zero test comes first because the
    // remainder would otherwise divide by zero.
    if (notifications == 0 || requested % notifications != 0) return STATUS_INVALID_PARAMETER;
    // The period divides by the byte rate, which the format check leaves uncompared.
    if (Format->nAvgBytesPerSec == 0) return STATUS_INVALID_PARAMETER;
    const NTSTATUS status = AllocateBuffer(requested, mdl, size, offset, cache);
    if (!NT_SUCCESS(status)) return status;
    NotificationCount = notifications;
    // One packet's playing time in whole milliseconds, rounded down. At 192,000 octets a second,
    // 3,840 octets in 2 packets give 3,840 * 1000 / 192,000 / 2 = 10 ms. The 64-bit product is
    // needed because a request above about 4 million octets would overflow 32 bits. A packet
    // shorter than 1 ms gives 0, and SetState then starts no timer.
    PeriodMs = static_cast<ULONG>(static_cast<ULONGLONG>(requested) * 1000 / Format->nAvgBytesPerSec / notifications);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_WAVERT_STREAM, "buffer of %u octets, %u notifications, %u ms",
                BufferSize, NotificationCount, PeriodMs);
    return status;
  }
  void FreeBufferWithNotification(PMDL mdl, ULONG) override { FreeBuffer(mdl); }
  NTSTATUS RegisterNotificationEvent(PKEVENT event) override;
  NTSTATUS UnregisterNotificationEvent(PKEVENT event) override;

  // IMiniportWaveRTOutputStream
  NTSTATUS SetWritePacket(ULONG packet_number, ULONG flags, ULONG eos_packet_length) override;
  NTSTATUS GetOutputStreamPresentationPosition(PKSAUDIO_PRESENTATION_POSITION position) override {
    if (NotificationCount == 0) return STATUS_NOT_SUPPORTED;
    // Converts octets to sample frames through the two rates: at 48,000 frames and 192,000 octets
    // a second, a LinearPosition of 3,840 is frame 960. LinearPosition moves in UpdatePosition, so
    // the result goes forward in whole packets.
    position->u64PositionInBlocks =
        Format->nAvgBytesPerSec ? static_cast<ULONGLONG>(Format->nSamplesPerSec) * LinearPosition / Format->nAvgBytesPerSec
                                : 0;
    position->u64QPCPosition = static_cast<ULONGLONG>(KeQueryPerformanceCounter(nullptr).QuadPart);
    return STATUS_SUCCESS;
  }
  NTSTATUS GetPacketCount(PULONG count) override {
    if (NotificationCount == 0) return STATUS_NOT_SUPPORTED;
    *count = static_cast<ULONG>(PacketCount.load());
    return STATUS_SUCCESS;
  }

  NTSTATUS Init(WaveRtMiniport* miniport, PPORTWAVERTSTREAM port_stream, ULONG pin, BOOLEAN capture,
                const KSDATAFORMAT* format, const GUID& mode);
  void TimerDpc();
  void UpdatePosition(LONGLONG counter);
  void HandOff(ULONG offset, ULONG bytes);
  AvdtpContext* Signalling() const {
    // Null when the adapter gave no device object or the contexts are not there; callers test for
    // it and leave signalling out.
    A2dpContext* a = Fdo ? A2dpGetDeviceContext(Fdo)->A2dpContext : nullptr;
    return a ? a->Signalling : nullptr;
  }

  NTSTATUS AllocateBuffer(ULONG requested, PMDL* mdl, ULONG* size, ULONG* offset, MEMORY_CACHING_TYPE* cache);
  void FreeBuffer(PMDL mdl);
  void Destroy();

  std::atomic<ULONG> Refs{1};
  PPORTWAVERTSTREAM PortStream = nullptr;
  PDEVICE_OBJECT Fdo = nullptr;
  LIST_ENTRY NotificationEvents;
  KSPIN_LOCK NotificationLock;  // the timer's walk against registrations
  PKDPC Dpc = nullptr;
  PKTIMER Timer = nullptr;
  WaveRtMiniport* Miniport = nullptr;
  ULONG Pin = 0;
  BOOLEAN Capture = FALSE;
  bool ModeRegistered = false;
  GUID Mode{};
  ULONG ModeBit = 0;
  PWAVEFORMATEX Format = nullptr;
  PMDL Mdl = nullptr;
  UCHAR* BufferVa = nullptr;
  ULONG BufferSize = 0;
  // Packets in the buffer, and the divisor for the packet size. It is above zero only while a
  // buffer allocated with notifications exists.
  ULONG NotificationCount = 0;
  ULONG PeriodMs = 0;
  std::atomic<ULONG> KsState{KSSTATE_STOP};  // read by the timer
  ULONG PlayPosition = 0;
  ULONG WritePosition = 0;
  // Octets passed since the last STOP, not wrapped at the buffer's end, unlike PlayPosition and
  // WritePosition, which stay below BufferSize.
  ULONGLONG LinearPosition = 0;
  LONGLONG LastTime = 0;
  LONGLONG Carry = 0;
  // Starts at 1, and non-positive readings are replaced by 1, so that ToHns has a divisor other
  // than zero.
  LONGLONG QpcFrequency = 1;
  // Timer expiries since the last STOP. A pause keeps the value, so packet numbering goes on from
  // there at the next RUN.
  std::atomic<LONGLONG> PacketCount{0};
  std::atomic<LONG> PacketWritten{0};
  ULONG LastWriteOffset = 0;
  LONG LastPacket = kNoPacket;
  // -1 while no end-of-stream packet has been accepted. Any other value makes SetWritePacket
  // refuse further packets until STOP resets it.
  LONGLONG EosPosition = -1;
  ULONG ContentId = 0;
};

namespace {

void StreamTimerDpc(PKDPC, PVOID context, PVOID, PVOID) { static_cast<WaveRtRenderStream*>(context)->TimerDpc(); }

}  // namespace

// May fail halfway: the creator then releases the stream, and Destroy undoes just what was done,
// going by the null pointers and ModeRegistered. A field that Destroy tests must therefore be set
// only once there is something to undo.
NTSTATUS WaveRtRenderStream::Init(WaveRtMiniport* miniport, PPORTWAVERTSTREAM port_stream, ULONG pin,
                                  BOOLEAN capture, const KSDATAFORMAT* format, const GUID& mode) {
  Mode = mode;
  ModeBit = A2dpModeBit(mode);
  PortStream = port_stream;
  PortStream->AddRef();
  KeInitializeSpinLock(&NotificationLock);
  PVOID adapter = nullptr;
  // The adapter interface is needed just long enough to read the device object. Without it Fdo
  // stays null, and the stream still runs but skips the signalling calls and the PCM hand-off.
  if (miniport->Adapter() && NT_SUCCESS(miniport->Adapter()->QueryInterface(IID_IAudioAdapter, &adapter))) {
    Fdo = static_cast<IAudioAdapter*>(adapter)->GetDeviceObject();
    static_cast<IAudioAdapter*>(adapter)->Release();
  }
  Dpc = static_cast<PKDPC>(ExAllocatePoolZero(NonPagedPoolNx, sizeof(KDPC), A2DP_STREAM_TAG));
  Timer = static_cast<PKTIMER>(ExAllocatePoolZero(NonPagedPoolNx, sizeof(KTIMER), A2DP_STREAM_TAG));
  if (Dpc == nullptr || Timer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  KeInitializeDpc(Dpc, StreamTimerDpc, this);
  KeInitializeTimerEx(Timer, NotificationTimer);

  // The wave format follows the data format, or its DirectSound buffer description.
  ULONG at = sizeof(KSDATAFORMAT);
  if (!(format->MajorFormat == KSDATAFORMAT_TYPE_AUDIO)) return STATUS_UNSUCCESSFUL;
  if (format->Specifier == KSDATAFORMAT_SPECIFIER_DSOUND) {
    at += sizeof(DSBUFFERDESC_HEADER);
  } else if (!(format->Specifier == KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)) {
    return STATUS_UNSUCCESSFUL;
  }
  // The fixed part must fit before cbSize can be read from it. This test also keeps the
  // subtraction below from wrapping.
  if (format->FormatSize < at + sizeof(WAVEFORMATEX)) return STATUS_INVALID_PARAMETER;
  WAVEFORMATEX w;
  std::memcpy(&w, reinterpret_cast<const UCHAR*>(format) + at, sizeof(w));
  // cbSize comes from the client, so the extra octets it announces are checked against what is
  // left of the format before they are copied. An 18-octet WAVEFORMATEX with a cbSize of 22 needs
  // 40 octets.
  const ULONG copy = sizeof(WAVEFORMATEX) + w.cbSize;
  if (copy > format->FormatSize - at) return STATUS_INVALID_PARAMETER;

  miniport->AddRef();
  Miniport = miniport;
  Pin = pin;
  Capture = capture;
  Format = static_cast<PWAVEFORMATEX>(ExAllocatePoolZero(NonPagedPoolNx, copy, A2DP_STREAM_TAG));
  if (Format == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(Format, reinterpret_cast<const UCHAR*>(format) + at, copy);
  LARGE_INTEGER frequency;
  KeQueryPerformanceCounter(&frequency);
  QpcFrequency = frequency.QuadPart > 0 ? frequency.QuadPart : 1;
  // Registration is the last step, so the miniport's bookkeeping holds only streams whose
  // initialisation succeeded.
  Miniport->RegisterStream(this, ModeBit);
  ModeRegistered = true;
  return STATUS_SUCCESS;
}

void WaveRtRenderStream::Destroy() {
  // The timer is cancelled first, then the queued DPCs are flushed, because a DPC already queued
  // still uses this object, its event list and the DPC memory freed below.
  if (Timer) KeCancelTimer(Timer);
  KeFlushQueuedDpcs();
  // Unregistering needs the miniport, so it comes before the release, which may drop the
  // miniport's last reference. FreeBuffer needs PortStream in the same way, so that one is
  // released near the end.
  if (ModeRegistered) Miniport->UnregisterStream(this, ModeBit);
  if (Miniport) Miniport->Release();
  while (!IsListEmpty(&NotificationEvents)) {
    ExFreePoolWithTag(CONTAINING_RECORD(RemoveHeadList(&NotificationEvents), NotificationEntry, Links),
                      A2DP_STREAM_TAG);
  }
  if (Mdl) FreeBuffer(Mdl);
  if (Format) ExFreePoolWithTag(Format, A2DP_STREAM_TAG);
  if (Timer) ExFreePoolWithTag(Timer, A2DP_STREAM_TAG);
  if (Dpc) ExFreePoolWithTag(Dpc, A2DP_STREAM_TAG);
  if (PortStream) PortStream->Release();
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_WAVERT_STREAM, "render stream destroyed");
  // The object was built by placement new in pool memory, so the destructor is called by hand and
  // the memory goes back under the tag it was allocated with. Nothing may touch a member after
  // this.
  this->~WaveRtRenderStream();
  ExFreePoolWithTag(this, A2DP_MINIPORT_TAG);
}

NTSTATUS WaveRtRenderStream::AllocateBuffer(ULONG requested, PMDL* mdl, ULONG* size, ULONG* offset,
                                            MEMORY_CACHING_TYPE* cache) {
  // Refuses a request smaller than one block, which would round down to nothing, and a block size
  // of zero, which the remainder below would divide by.
  if (requested == 0 || requested < Format->nBlockAlign || Format->nBlockAlign == 0) return STATUS_UNSUCCESSFUL;
  // One buffer at a time: the current one must be freed before another is allocated.
  if (Mdl != nullptr) return STATUS_INVALID_DEVICE_STATE;
  // Rounds down to whole blocks, so that no frame is split at the wrap: 4,098 octets with 4-octet
  // blocks become 4,096. The caller learns the real length through size.
  const ULONG rounded = requested - requested % Format->nBlockAlign;
  PHYSICAL_ADDRESS highest;
  highest.QuadPart = kBufferHighestAddress;
  PMDL pages = PortStream->AllocatePagesForMdl(highest, rounded);
  if (pages == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_WAVERT_STREAM, "no pages for a buffer of %u octets", rounded);
    return STATUS_UNSUCCESSFUL;
  }
  BufferVa = static_cast<UCHAR*>(PortStream->MapAllocatedPages(pages, MmCached));
  Mdl = pages;
  BufferSize = rounded;
  *mdl = pages;
  *size = rounded;
  *offset = 0;
  *cache = MmCached;
  return STATUS_SUCCESS;
}

void WaveRtRenderStream::FreeBuffer(PMDL mdl) {
  // An MDL that is not this stream's current buffer is ignored, so a repeated free does nothing.
  if (mdl == nullptr || mdl != Mdl) return;
  PortStream->UnmapAllocatedPages(BufferVa, mdl);
  PortStream->FreePagesFromMdl(mdl);
  Mdl = nullptr;
  BufferVa = nullptr;
  BufferSize = 0;
  // Cleared together with BufferSize, so the packet calls are refused from here on instead of
  // dividing by a buffer size of zero.
  NotificationCount = 0;
}

NTSTATUS WaveRtRenderStream::SetState(KSSTATE state) {
  const ULONG previous = KsState.load();
  AvdtpContext* signalling = Signalling();
  switch (state) {
    case KSSTATE_STOP:
      // STOP forgets the whole run: numbering starts again at packet 0, the positions return to
      // the buffer's start, and an end-of-stream mark no longer blocks writing.
      PacketCount = 0;
      PlayPosition = WritePosition = 0;
      LinearPosition = 0;
      LastWriteOffset = 0;
      EosPosition = -1;
      LastPacket = kNoPacket;
      if (signalling) AvdtpRenderStop(signalling);
      break;
    case KSSTATE_ACQUIRE:
      break;
    case KSSTATE_PAUSE:
      // Undoes what RUN set up, under the same PeriodMs condition, so that each raised timer
      // resolution is matched by one release. The flush comes after the cancel and waits for an
      // expiry already queued, so no TimerDpc is left running when the state changes.
      if (previous == KSSTATE_RUN && PeriodMs != 0) {
        KeCancelTimer(Timer);
        ExSetTimerResolution(0, FALSE);
        KeFlushQueuedDpcs();
      }
      if (signalling) AvdtpRenderStop(signalling);
      break;
    case KSSTATE_RUN: {
      if (Fdo) AvdtpCheckLinkMode(Fdo);
      if (signalling) AvdtpRenderRun(signalling);
      LARGE_INTEGER frequency;
      const LONGLONG counter = KeQueryPerformanceCounter(&frequency).QuadPart;
      QpcFrequency = frequency.QuadPart > 0 ? frequency.QuadPart : 1;
      // The time base starts afresh at each RUN, so time spent paused does not count as playing
      // time.
      LastTime = ToHns(counter, QpcFrequency);
      Carry = 0;
      if (PeriodMs != 0) {
        ExSetTimerResolution(kTimerResolutionHns, TRUE);
        LARGE_INTEGER due;
        // A negative due time is relative to now. A period of 10 ms gives -10 * 2 * 10,000 =
        // -200,000, or 20 ms, after which the timer repeats every 10 ms.
        due.QuadPart = -static_cast<LONGLONG>(PeriodMs) * 2 * kHnsPerMs;  // the first expiry two periods on
        KeSetTimerEx(Timer, due, static_cast<LONG>(PeriodMs), Dpc);
      }
      break;
    }
  }
  KsState = state;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_WAVERT_STREAM, "state %u -> %u", previous, static_cast<ULONG>(state));
  return STATUS_SUCCESS;
}

// Runs once per packet period. The expiry stands for one packet played: the count that
// SetWritePacket checks packet numbers against goes up, and the registered events wake the writer
// for the next packet.
void WaveRtRenderStream::TimerDpc() {
  KeQueryPerformanceCounter(nullptr);
  PacketCount.fetch_add(1);
  if (KsState.load() != KSSTATE_RUN) return;
  PacketWritten.exchange(0);
  // A DPC already runs at DISPATCH_LEVEL, so the form that leaves the IRQL alone is enough.
  // Holding the lock over the walk means that an event is no longer signalled once its
  // unregistration has returned.
  KeAcquireSpinLockAtDpcLevel(&NotificationLock);
  for (PLIST_ENTRY e = NotificationEvents.Flink; e != &NotificationEvents; e = e->Flink) {
    KeSetEvent(CONTAINING_RECORD(e, NotificationEntry, Links)->Event, 0, FALSE);
  }
  KeReleaseSpinLockFromDpcLevel(&NotificationLock);
}

// Moves the stream on by one packet. The caller must have checked that NotificationCount is not
// zero; BufferSize is then not zero either.
void WaveRtRenderStream::UpdatePosition(LONGLONG counter) {
  const LONGLONG t = ToHns(counter, QpcFrequency);
  Carry = (t + Carry - LastTime) % kHnsPerMs;
  const ULONG bytes = BufferSize / NotificationCount;
  // The audio passed on starts at LinearPosition before it advances, so it is a packet written
  // earlier, not the one being announced. After a start from STOP with 1,920-octet packets, the
  // call for packet 1 hands over octets 0 to 1,919, which are packet 0. The positions advance
  // whether or not the hand-off takes place.
  if (A2dpDriver().DoNotCreateDataFiles == 0) HandOff(static_cast<ULONG>(LinearPosition % BufferSize), bytes);
  LastTime = t;
  LinearPosition += bytes;
  WritePosition = PlayPosition = static_cast<ULONG>((static_cast<ULONGLONG>(WritePosition) + bytes) % BufferSize);
}

// No copy: the intake reads straight from the mapped buffer, in at most two
// pieces where the run wraps.
void WaveRtRenderStream::HandOff(ULONG offset, ULONG bytes) {
  A2dpContext* source = Fdo ? A2dpGetDeviceContext(Fdo)->A2dpContext : nullptr;
  if (source == nullptr || BufferVa == nullptr || bytes == 0) return;
  // The first piece ends at the buffer's end at the latest. With a 3,840-octet buffer, offset
  // 2,880 and 1,920 octets, 960 are read from the offset and the other 960 from the start. The
  // offset must be below BufferSize, or the subtraction wraps.
  const ULONG first = bytes < BufferSize - offset ? bytes : BufferSize - offset;
  A2dpSourcePcmIntake(source, BufferVa + offset, first);
  if (first < bytes) A2dpSourcePcmIntake(source, BufferVa, bytes - first);
}

NTSTATUS WaveRtRenderStream::SetWritePacket(ULONG packet_number, ULONG flags, ULONG eos_packet_length) {
  if (NotificationCount == 0) return STATUS_NOT_SUPPORTED;
  if (EosPosition != -1) return STATUS_INVALID_DEVICE_STATE;
  const bool running = KsState.load() == KSSTATE_RUN;
  if (running) UpdatePosition(KeQueryPerformanceCounter(nullptr).QuadPart);
  const LONGLONG count = PacketCount.load();
  // Before RUN the writer fills the packet about to play; while running it must be one ahead. With
  // a count of 0, packet 0 is due before RUN and packet 1 during it; after the first timer expiry
  // packet 2 is due. A lower number is late, a higher one too early.
  const LONGLONG expected = running ? count + 1 : count;
  if (static_cast<LONGLONG>(packet_number) < expected) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_WAVERT_STREAM, "packet %u late: %lld expected", packet_number,
                static_cast<long long>(expected));
    return STATUS_DATA_LATE_ERROR;
  }
  if (static_cast<LONGLONG>(packet_number) > expected) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_WAVERT_STREAM, "packet %u early: %lld expected", packet_number,
                static_cast<long long>(expected));
    return STATUS_DATA_OVERRUN;
  }
  const ULONG packet_size = BufferSize / NotificationCount;
  // Packet numbers keep growing while the buffer holds only NotificationCount packets: with 2
  // packets of 1,920 octets, packet 5 lies at 5 % 2 * 1,920 = 1,920.
  const ULONG offset = (packet_number % NotificationCount) * packet_size;
  const LONG previous_packet = LastPacket;
  NTSTATUS status = STATUS_SUCCESS;
  if (flags & KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM) {
    if (eos_packet_length > packet_size) {
      status = STATUS_INVALID_PARAMETER;
    } else {
      // While running, the packet's number is count + 1, so this is its start plus its valid
      // octets: count 3, packets of 1,920 and a last length of 480 give 4 * 1,920 + 480 = 8,160.
      EosPosition = (count + 1) * packet_size + eos_packet_length;
    }
  }
  if (NT_SUCCESS(status)) {
    LastPacket = static_cast<LONG>(packet_number);
    if (offset > BufferSize) {
      status = STATUS_INVALID_DEVICE_REQUEST;
    } else {
      // The first packet after STOP is exempt, because LastWriteOffset is then 0 just like the
      // offset of packet 0. A repeat is only traced, and the packet is still accepted.
      if (offset == LastWriteOffset && previous_packet != kNoPacket) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_WAVERT_STREAM, "packet %u at the same offset %u again", packet_number,
                    offset);
      }
      LastWriteOffset = offset;
      PacketWritten.exchange(1);
    }
  }
  if (!NT_SUCCESS(status)) {
    // Puts the marks back as they were on entry. EosPosition was -1 then, since any other value
    // returned early.
    EosPosition = -1;
    LastPacket = previous_packet;
  }
  return status;
}

NTSTATUS WaveRtRenderStream::GetPosition(PKSAUDIO_POSITION position) {
  // Outside RUN the stored offsets are reported unchanged. The BufferSize test keeps the remainder
  // below from dividing by zero when there is no buffer.
  if (KsState.load() == KSSTATE_RUN && BufferSize != 0) {
    ULONGLONG advance;
    if (NotificationCount != 0) {
      advance = BufferSize / NotificationCount;
    } else {
      const LONGLONG now = ToHns(KeQueryPerformanceCounter(nullptr).QuadPart, QpcFrequency);
      const LONGLONG elapsed_ms = (now - (LastTime + Carry)) / kHnsPerMs;
      advance = elapsed_ms > 0 ? static_cast<ULONGLONG>(elapsed_ms) * Format->nAvgBytesPerSec / 1000 : 0;
    }
    WritePosition = PlayPosition = static_cast<ULONG>((WritePosition + advance) % BufferSize);
  }
  position->PlayOffset = PlayPosition;
  position->WriteOffset = WritePosition;
  return STATUS_SUCCESS;
}

NTSTATUS WaveRtRenderStream::RegisterNotificationEvent(PKEVENT event) {
  // Allocated before the lock is taken, which keeps the time under the spin lock short; if the
  // event turns out to be listed already, the new entry is freed again.
  auto* entry = static_cast<NotificationEntry*>(ExAllocatePoolZero(NonPagedPoolNx, sizeof(NotificationEntry),
                                                                   A2DP_STREAM_TAG));
  if (entry == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  entry->Event = event;
  KIRQL irql;
  KeAcquireSpinLock(&NotificationLock, &irql);
  for (PLIST_ENTRY e = NotificationEvents.Flink; e != &NotificationEvents; e = e->Flink) {
    auto* existing = CONTAINING_RECORD(e, NotificationEntry, Links);
    if (existing->Event == event) {
      // A second registration of the same event cancels the first.
      RemoveEntryList(e);
      KeReleaseSpinLock(&NotificationLock, irql);
      ExFreePoolWithTag(existing, A2DP_STREAM_TAG);
      ExFreePoolWithTag(entry, A2DP_STREAM_TAG);
      TraceEvents(TRACE_LEVEL_WARNING, TRACE_WAVERT_STREAM, "notification event registered twice");
      return STATUS_UNSUCCESSFUL;
    }
  }
  InsertTailList(&NotificationEvents, &entry->Links);
  KeReleaseSpinLock(&NotificationLock, irql);
  return STATUS_SUCCESS;
}

NTSTATUS WaveRtRenderStream::UnregisterNotificationEvent(PKEVENT event) {
  KIRQL irql;
  KeAcquireSpinLock(&NotificationLock, &irql);
  for (PLIST_ENTRY e = NotificationEvents.Flink; e != &NotificationEvents; e = e->Flink) {
    auto* existing = CONTAINING_RECORD(e, NotificationEntry, Links);
    if (existing->Event == event) {
      RemoveEntryList(e);
      KeReleaseSpinLock(&NotificationLock, irql);
      ExFreePoolWithTag(existing, A2DP_STREAM_TAG);
      return STATUS_SUCCESS;
    }
  }
  KeReleaseSpinLock(&NotificationLock, irql);
  return STATUS_NOT_FOUND;
}

NTSTATUS A2dpCreateRenderStream(WaveRtMiniport* miniport, PPORTWAVERTSTREAM port_stream, ULONG pin, BOOLEAN capture,
                                const KSDATAFORMAT* format, const GUID& mode, PMINIPORTWAVERTSTREAM* out) {
  *out = nullptr;
  void* memory = ExAllocatePoolZero(NonPagedPoolNx, sizeof(WaveRtRenderStream), A2DP_MINIPORT_TAG);
  if (memory == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // Construction sets the reference count to 1. On success that reference passes to the caller; on
  // failure the Release below drops it, and Destroy cleans up and frees the memory.
  auto* stream = new (memory) WaveRtRenderStream;
  const NTSTATUS status = stream->Init(miniport, port_stream, pin, capture, format, mode);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_WAVERT_STREAM, "render stream not created: %s (0x%08X)", NtStatusName(status),
                status);
    stream->Release();
    return status;
  }
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_WAVERT_STREAM, "render stream created");
  *out = static_cast<IMiniportWaveRTStreamNotification*>(stream);
  return STATUS_SUCCESS;
}

// The header only declares the stream type, so code outside this file reads the content ID through
// this function.
ULONG A2dpStreamContentId(const WaveRtRenderStream* stream) { return stream->ContentId; }
