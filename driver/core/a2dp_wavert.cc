#include "driver/core/a2dp_wavert.h"

#include <cstring>
#include <new>

#include "driver/core/trace.h"
#include "platform/kernel/status.h"

namespace {

// Raised in the constructor and lowered in the destructor, so it counts the live miniports.
std::atomic<LONG> g_wave_miniports{0};

constexpr ULONG kEndpointRate = 44100;
constexpr ULONG kSwitchedRate = 48000;
constexpr ULONG kEndpointChannels = 2;
constexpr ULONG kEndpointBits = 16;
// 2 channels of 16 bits give 4 bytes a frame.
constexpr ULONG kBlockAlign = kEndpointChannels * kEndpointBits / 8;
constexpr ULONG kAccessSetAndBasicSupport = KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;
constexpr ULONG kAccessGetAndBasicSupport = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT;
// PinOfInstance reads the first 4 of these bytes as the pin id.
constexpr ULONG kMinInstanceSize = 8;
// An 8-byte header and two GUIDs of 16 bytes.
constexpr ULONG kEffectsListSize = sizeof(KSMULTIPLE_ITEM) + 2 * sizeof(GUID);  // 40
// 64 bytes of KSDATAFORMAT and the 18 bytes of a packed WAVEFORMATEX: the shortest format that
// FormatMatches reads.
constexpr ULONG kWaveFormatLength = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX);  // 82

// {6F64ADC4-8211-11E2-8C70-2C27D7F001FA} and {6F64ADC6-...}: the effects the endpoint reports.
constexpr GUID kEffects[2] = {{0x6F64ADC4, 0x8211, 0x11E2, {0x8C, 0x70, 0x2C, 0x27, 0xD7, 0xF0, 0x01, 0xFA}},
                              {0x6F64ADC6, 0x8211, 0x11E2, {0x8C, 0x70, 0x2C, 0x27, 0xD7, 0xF0, 0x01, 0xFA}}};

// The position is the mode's bit in ModesInUse, so DEFAULT is 1, RAW is 2 and SPEECH is 8.
// Reordering the entries changes the bits.
const GUID kModes[A2DP_MODE_COUNT] = {
    AUDIO_SIGNALPROCESSINGMODE_DEFAULT,      AUDIO_SIGNALPROCESSINGMODE_RAW,   AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS,
    AUDIO_SIGNALPROCESSINGMODE_SPEECH,       AUDIO_SIGNALPROCESSINGMODE_NOTIFICATION, AUDIO_SIGNALPROCESSINGMODE_MEDIA,
    AUDIO_SIGNALPROCESSINGMODE_MOVIE};

// The render pin's PCM range and its attribute list (the signal-processing mode).
KSDATARANGE_AUDIO g_pcm_range = {
    {sizeof(KSDATARANGE_AUDIO), KSDATARANGE_ATTRIBUTES, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
     KSDATAFORMAT_SPECIFIER_WAVEFORMATEX},
    kEndpointChannels,
    kEndpointBits,
    kEndpointBits,
    kEndpointRate,
    kEndpointRate};
const KSATTRIBUTE kModeAttribute = {sizeof(KSATTRIBUTE), 0, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE};
const KSATTRIBUTE* const kPcmAttributes[] = {&kModeAttribute};
const KSATTRIBUTE_LIST kPcmAttributeList = {1, kPcmAttributes};
// KSDATARANGE_ATTRIBUTES in the PCM range says that the next entry is its attribute list. The two
// must stay adjacent, and the pin counts both as its 2 ranges.
const PKSDATARANGE kRenderRanges[] = {&g_pcm_range.DataRange,
                                      reinterpret_cast<PKSDATARANGE>(const_cast<KSATTRIBUTE_LIST*>(&kPcmAttributeList))};

KSDATARANGE g_bridge_range = {sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG,
                              KSDATAFORMAT_SPECIFIER_NONE};
const PKSDATARANGE kBridgeRanges[] = {&g_bridge_range};

const PCPROPERTY_ITEM kWaveProperties[] = {
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
     WaveFilterPropertyHandler},
    {&KSPROPSETID_AudioEffectsDiscovery, KSPROPERTY_AUDIOEFFECTSDISCOVERY_EFFECTSLIST,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, WaveFilterPropertyHandler},
};
const PCAUTOMATION_TABLE kWaveAutomation = {
    sizeof(PCPROPERTY_ITEM), 2, kWaveProperties, 0, 0, nullptr, 0, 0, nullptr, 0};

// Pin 0 allows 2 instances, and the WaveRtMiniport constructor takes its stream limit from that
// number. Pin 1 is the bridge and allows none.
const PCPIN_DESCRIPTOR kWavePins[] = {
    {2, 2, 0, nullptr,
     {0, nullptr, 0, nullptr, 2, kRenderRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO,
      nullptr}},
    {0, 0, 0, nullptr,
     {0, nullptr, 0, nullptr, 1, kBridgeRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO,
      nullptr}},
};
const PCNODE_DESCRIPTOR kWaveNodes[] = {{0, nullptr, &KSNODETYPE_DAC, nullptr}};
// The first connection runs from filter pin 0 into the DAC node at its pin 1, the second from the
// node's pin 0 out to filter pin 1.
const PCCONNECTION_DESCRIPTOR kWaveConnections[] = {{PCFILTER_NODE, 0, 0, 1}, {0, 0, PCFILTER_NODE, 1}};

// The RAW mode's default format, the one format of the render pin.
KSDATAFORMAT_WAVEFORMATEXTENSIBLE g_render_format = {
    {sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE), 0, kBlockAlign, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
     KSDATAFORMAT_SPECIFIER_WAVEFORMATEX},
    {{WAVE_FORMAT_EXTENSIBLE, kEndpointChannels, kEndpointRate, kEndpointRate * kBlockAlign, kBlockAlign, kEndpointBits,
      WAVEFORMATEXTENSIBLE_EXTRA},
     {kEndpointBits},
     KSAUDIO_SPEAKER_STEREO,
     KSDATAFORMAT_SUBTYPE_PCM}};
// RAW is the one mode GetModes reports for the render pin.
const ModeAndDefaultFormat kRenderModes[] = {{AUDIO_SIGNALPROCESSINGMODE_RAW, &g_render_format.DataFormat}};

}  // namespace

extern const PCFILTER_DESCRIPTOR WaveFilterDescriptor = {
    0, &kWaveAutomation, sizeof(PCPIN_DESCRIPTOR), 2, kWavePins, sizeof(PCNODE_DESCRIPTOR), 1, kWaveNodes, 2,
    kWaveConnections, 0, nullptr};
// Indexed by pin id, so the order must match kWavePins. The bridge pin's entry is empty and has no
// formats or modes.
extern const PinFormatsAndModes RenderPinFormatsAndModes[2] = {
    {SystemRenderPin, &g_render_format, 1, kRenderModes, 1},
    {NoPin, nullptr, 0, nullptr, 0},
};

// The range is what clients are offered and the format is what FormatMatches compares, so changing
// one alone would offer a rate that is then refused. The byte rate becomes 48000 * 4 = 192000.
void SwitchTo48kHz() {
  g_pcm_range.MinimumSampleFrequency = kSwitchedRate;
  g_pcm_range.MaximumSampleFrequency = kSwitchedRate;
  g_render_format.WaveFormatExt.Format.nSamplesPerSec = kSwitchedRate;
  g_render_format.WaveFormatExt.Format.nAvgBytesPerSec = kSwitchedRate * kBlockAlign;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_WAVERT_MINIPORT, "render endpoint format: 48000 Hz");
}

// Writes the initial values again, with a byte rate of 44100 * 4 = 176400, so an earlier switch to
// 48 kHz does not outlast a load.
void EndpointTablesAtLoad() {
  g_pcm_range.MinimumSampleFrequency = kEndpointRate;
  g_pcm_range.MaximumSampleFrequency = kEndpointRate;
  g_render_format.WaveFormatExt.Format.nSamplesPerSec = kEndpointRate;
  g_render_format.WaveFormatExt.Format.nAvgBytesPerSec = kEndpointRate * kBlockAlign;
  TopologyTablesAtLoad();
}

// Returns 0 for a mode outside kModes, which NewStream refuses.
ULONG A2dpModeBit(const GUID& mode) {
  for (ULONG i = 0; i < A2DP_MODE_COUNT; ++i) {
    if (kModes[i] == mode) return 1u << i;
  }
  return 0;
}

// The filter descriptor is copied into the object, and GetDescription hands out that copy. The
// other tables are used through pointers and must outlive the miniport.
WaveRtMiniport::WaveRtMiniport(const EndpointDescriptor* endpoint, PUNKNOWN adapter, PVOID device_context)
    : FilterDescriptor(*endpoint->WaveDescriptor),
      PinFormats(endpoint->PinFormats),
      PinFormatCount(endpoint->PinFormatCount),
      DeviceMaxChannels(endpoint->DeviceMaxChannels),
      DeviceType(endpoint->DeviceType),
      AdapterUnknown(adapter),
      DeviceContext(device_context),
      Endpoint(endpoint) {
  // This reference is the miniport's own and is dropped in the destructor.
  if (AdapterUnknown) AdapterUnknown->AddRef();
  // Only device type 0 takes its limit from pin 0, which gives 2 with the table above. Init
  // refuses this type when the limit is 0.
  if (DeviceType == 0 && FilterDescriptor.PinCount > 1) MaxStreams = FilterDescriptor.Pins[0].MaxFilterInstanceCount;
  ++g_wave_miniports;
}

WaveRtMiniport::~WaveRtMiniport() {
  // The mixed content is destroyed through DrmPort, so this has to come before the port is
  // released.
  if (MixedContent && DrmPort) DrmPort->DestroyContent(MixedContentId);
  if (DrmPort) DrmPort->Release();
  if (PortEvents) PortEvents->Release();
  if (Streams) ExFreePoolWithTag(Streams, A2DP_MINIPORT_TAG);
  if (AdapterUnknown) AdapterUnknown->Release();
  --g_wave_miniports;
}

// The two miniport interfaces are separate bases, so each cast yields the pointer that fits the
// interface asked for. Either way one reference is added, and an unknown interface clears the
// output.
NTSTATUS WaveRtMiniport::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (object == nullptr) return STATUS_INVALID_PARAMETER;
  if (iid == IID_IUnknown || iid == IID_IMiniport || iid == IID_IMiniportWaveRT) {
    *object = static_cast<IMiniportWaveRT*>(this);
  } else if (iid == IID_IMiniportAudioSignalProcessing) {
    *object = static_cast<IMiniportAudioSignalProcessing*>(this);
  } else {
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
  }
  NonDelegatingAddRef();
  return STATUS_SUCCESS;
}

ULONG WaveRtMiniport::NonDelegatingRelease() {
  const ULONG left = --Refs;
  if (left == 0) {
    this->~WaveRtMiniport();
    ExFreePoolWithTag(this, A2DP_MINIPORT_TAG);
  }
  return left;
}

NTSTATUS WaveRtMiniport::GetDescription(PPCFILTER_DESCRIPTOR* description) {
  *description = &FilterDescriptor;
  return STATUS_SUCCESS;
}

// Builds no format itself: STATUS_NOT_IMPLEMENTED leaves the intersection to the framework, and
// STATUS_NO_MATCH ends it. A length of 0 asks for the size and gets 82, while 50 is too small. A
// client range with 6 channels against our 2 does not match.
NTSTATUS WaveRtMiniport::DataRangeIntersection(ULONG, PKSDATARANGE client_range, PKSDATARANGE our_range,
                                               ULONG output_length, PVOID, PULONG result_length) {
  if (!(client_range->Specifier == KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)) return STATUS_NOT_IMPLEMENTED;
  if (output_length == 0) {
    *result_length = kWaveFormatLength;
    return STATUS_BUFFER_OVERFLOW;
  }
  if (output_length < kWaveFormatLength) return STATUS_BUFFER_TOO_SMALL;
  // Both ranges must be long enough before they are read as KSDATARANGE_AUDIO.
  if (client_range->FormatSize < sizeof(KSDATARANGE_AUDIO) || our_range->FormatSize < sizeof(KSDATARANGE_AUDIO)) {
    return STATUS_NO_MATCH;
  }
  const auto* client = reinterpret_cast<const KSDATARANGE_AUDIO*>(client_range);
  const auto* ours = reinterpret_cast<const KSDATARANGE_AUDIO*>(our_range);
  return client->MaximumChannels == ours->MaximumChannels ? STATUS_NOT_IMPLEMENTED : STATUS_NO_MATCH;
}

NTSTATUS WaveRtMiniport::Init(PUNKNOWN, PRESOURCELIST, PPORTWAVERT port) {
  StreamCount = 0;
  ModesInUse = 0;
  MixedContent = false;
  MixedContentId = 0;
  MixedRights = DRMRIGHTS{};
  PVOID object = nullptr;
  if (DeviceType == 0) {
    if (MaxStreams == 0) return STATUS_INVALID_DEVICE_STATE;
    // The memory comes zeroed, and a null slot is what RegisterStream takes as free.
    Streams = static_cast<WaveRtRenderStream**>(
        ExAllocatePoolZero(NonPagedPoolNx, MaxStreams * sizeof(WaveRtRenderStream*), A2DP_MINIPORT_TAG));
    if (Streams == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // The DRM port and the port events are optional. Without them the pointers stay as they were
    // and Init still succeeds, so later uses test for null.
    if (NT_SUCCESS(port->QueryInterface(IID_IDrmPort2, &object))) DrmPort = static_cast<PDRMPORT2>(object);
  }
  if (NT_SUCCESS(port->QueryInterface(IID_IPortEvents, &object))) PortEvents = static_cast<PPORTEVENTS>(object);
  return STATUS_SUCCESS;
}

namespace {

// The mode a format's attribute list gives: DEFAULT without one.
NTSTATUS ModeOf(const KSDATAFORMAT* format, GUID* mode) {
  *mode = AUDIO_SIGNALPROCESSINGMODE_DEFAULT;
  // Without the flag no attribute list follows the format, and the mode stays DEFAULT.
  if ((format->Flags & KSDATAFORMAT_ATTRIBUTES) == 0) return STATUS_SUCCESS;
  const auto* base = reinterpret_cast<const UCHAR*>(format);
  // The list starts at the next multiple of 8 after the format: a FormatSize of 82 puts it at 88,
  // and 104 stays 104.
  const auto* list = base + ((static_cast<size_t>(format->FormatSize) + 7) & ~size_t{7});
  KSMULTIPLE_ITEM header;
  std::memcpy(&header, list, sizeof(header));
  if (header.Size < sizeof(header) || header.Count == 0) return STATUS_INVALID_PARAMETER;
  size_t at = sizeof(header);
  for (ULONG i = 0; i < header.Count; ++i) {
    // Size counts the header as well. One mode attribute takes 40 bytes, so a Size of 48 holds it
    // from offset 8 to 48; with a Count of 2 the second would start at 48, and the list is
    // refused.
    if (at + sizeof(KSATTRIBUTE) > header.Size) return STATUS_INVALID_PARAMETER;
    KSATTRIBUTE attribute;
    std::memcpy(&attribute, list + at, sizeof(attribute));
    // One foreign attribute refuses the whole format, even when a mode came before it.
    if (!(attribute.Attribute == KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE)) return STATUS_NOT_SUPPORTED;
    if (attribute.Size != sizeof(KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE) || at + attribute.Size > header.Size) {
      return STATUS_INVALID_PARAMETER;
    }
    // The mode GUID lies right behind the KSATTRIBUTE part. If the list has several modes, the
    // last one stands.
    std::memcpy(mode, list + at + sizeof(KSATTRIBUTE), sizeof(GUID));
    at += (static_cast<size_t>(attribute.Size) + 7) & ~size_t{7};
  }
  return STATUS_SUCCESS;
}

bool FormatMatches(const KSDATAFORMAT_WAVEFORMATEXTENSIBLE& entry, const KSDATAFORMAT* format, ULONG length) {
  const KSDATAFORMAT& e = entry.DataFormat;
  if (!(e.MajorFormat == format->MajorFormat) || !(e.SubFormat == format->SubFormat) ||
      !(e.Specifier == format->Specifier) || e.FormatSize < sizeof(KSDATAFORMAT)) {
    return false;
  }
  // Checked before the copy below, which reads up to byte 82.
  if (length < kWaveFormatLength) return false;
  WAVEFORMATEX w;
  std::memcpy(&w, reinterpret_cast<const UCHAR*>(format) + sizeof(KSDATAFORMAT), sizeof(w));
  const WAVEFORMATEX& ew = entry.WaveFormatExt.Format;
  // A PCM subformat GUID carries the classic format tag in its low 16 bits, here 1. A plain
  // WAVEFORMATEX with that tag therefore matches the extensible entry too.
  const USHORT entry_tag = static_cast<USHORT>(entry.WaveFormatExt.SubFormat.Data1 & 0xFFFF);
  if (w.wFormatTag != WAVE_FORMAT_EXTENSIBLE && w.wFormatTag != entry_tag) return false;
  // The average byte rate is not compared.
  if (w.nChannels != ew.nChannels || w.nSamplesPerSec != ew.nSamplesPerSec || w.nBlockAlign != ew.nBlockAlign ||
      w.wBitsPerSample != ew.wBitsPerSample) {
    return false;
  }
  // A plain WAVEFORMATEX has no valid bits or channel mask, so the comparison is complete here.
  if (w.wFormatTag != WAVE_FORMAT_EXTENSIBLE) return true;
  // Both the structure's own cbSize and the length must cover the extension before it is read.
  if (w.cbSize < WAVEFORMATEXTENSIBLE_EXTRA || length < sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE)) return false;
  WAVEFORMATEXTENSIBLE x;
  std::memcpy(&x, reinterpret_cast<const UCHAR*>(format) + sizeof(KSDATAFORMAT), sizeof(x));
  return x.Samples.wValidBitsPerSample == entry.WaveFormatExt.Samples.wValidBitsPerSample &&
         x.dwChannelMask == entry.WaveFormatExt.dwChannelMask && x.SubFormat == entry.WaveFormatExt.SubFormat;
}

}  // namespace

// The pin is checked before it indexes PinFormats. The bridge pin has no formats, so it ends in
// STATUS_NO_MATCH.
NTSTATUS WaveRtMiniport::IsFormatSupported(ULONG pin, const KSDATAFORMAT* format, ULONG format_length) {
  if (pin >= PinFormatCount) return STATUS_INVALID_PARAMETER;
  // What the format's own size claims is all that may be read.
  const ULONG length = format->FormatSize < format_length ? format->FormatSize : format_length;
  const PinFormatsAndModes& p = PinFormats[pin];
  for (ULONG i = 0; i < p.FormatCount; ++i) {
    if (FormatMatches(p.Formats[i], format, length)) return STATUS_SUCCESS;
  }
  return STATUS_NO_MATCH;
}

NTSTATUS WaveRtMiniport::NewStream(PMINIPORTWAVERTSTREAM* stream, PUNKNOWN, PPORTWAVERTSTREAM port_stream, ULONG pin,
                                   BOOLEAN capture, PKSDATAFORMAT format) {
  *stream = nullptr;
  GUID mode;
  NTSTATUS status = ModeOf(format, &mode);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_WAVERT_MINIPORT, "attribute list refused: %s (0x%08X)", NtStatusName(status),
                status);
    return status;
  }
  if (capture || pin >= PinFormatCount || PinFormats[pin].PinType != SystemRenderPin) return STATUS_NOT_SUPPORTED;
  const ULONG bit = A2dpModeBit(mode);
  if (bit == 0) return STATUS_INVALID_PARAMETER;
  if (ModesInUse & bit) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_WAVERT_MINIPORT, "a stream in this mode is open already");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  status = IsFormatSupported(pin, format, format->FormatSize);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_WAVERT_MINIPORT, "format not supported");
    return status;
  }
  return A2dpCreateRenderStream(this, port_stream, pin, capture, format, mode, stream);
}

// Cleared first, so the fields not named below are zero.
NTSTATUS WaveRtMiniport::GetDeviceDescription(PDEVICE_DESCRIPTION description) {
  *description = DEVICE_DESCRIPTION{};
  description->Master = TRUE;
  description->ScatterGather = TRUE;
  description->Dma32BitAddresses = TRUE;
  description->InterfaceType = PCIBus;
  description->MaximumLength = 0xFFFFFFFF;
  return STATUS_SUCCESS;
}

// A null array asks for the count alone. With an array that is too short nothing is copied, but
// count still returns the number needed, so a render-pin call with 0 gets 1 and
// STATUS_BUFFER_TOO_SMALL.
NTSTATUS WaveRtMiniport::GetModes(ULONG pin, GUID* modes, ULONG* count) {
  if (pin >= FilterDescriptor.PinCount || pin >= PinFormatCount) return STATUS_INVALID_PARAMETER;
  const ULONG have = PinFormats[pin].ModeCount;
  if (have == 0) return STATUS_NOT_SUPPORTED;
  NTSTATUS status = STATUS_SUCCESS;
  if (modes != nullptr) {
    if (*count < have) {
      status = STATUS_BUFFER_TOO_SMALL;
    } else {
      for (ULONG i = 0; i < have; ++i) modes[i] = PinFormats[pin].Modes[i].Mode;
    }
  }
  *count = have;
  return status;
}

// The stream goes into the first free slot of MaxStreams. UnregisterStream must get the same mode
// bit, or the mode stays marked as in use.
void WaveRtMiniport::RegisterStream(WaveRtRenderStream* stream, ULONG mode_bit) {
  ModesInUse |= mode_bit;
  ++StreamCount;
  for (ULONG i = 0; i < MaxStreams; ++i) {
    if (Streams[i] == nullptr) {
      Streams[i] = stream;
      return;
    }
  }
}

void WaveRtMiniport::UnregisterStream(WaveRtRenderStream* stream, ULONG mode_bit) {
  ModesInUse &= ~mode_bit;
  // The test keeps the unsigned count from wrapping below zero.
  if (StreamCount) --StreamCount;
  for (ULONG i = 0; i < MaxStreams; ++i) {
    if (Streams[i] == stream) Streams[i] = nullptr;
  }
  // Comes after the slot is cleared, so the content of the leaving stream is no longer mixed in.
  UpdateDrmRights();
}

// Combines the content ids of the registered streams, at most 8, into one content and stores its
// rights. The former mix is given up only once the new one and its rights are at hand, so a
// failure leaves the old values in force, and so does a call with no streams.
NTSTATUS WaveRtMiniport::UpdateDrmRights() {
  if (DrmPort == nullptr) return STATUS_UNSUCCESSFUL;
  ULONG ids[8];
  ULONG n = 0;
  for (ULONG i = 0; i < MaxStreams && n < sizeof(ids) / sizeof(ids[0]); ++i) {
    if (Streams[i]) ids[n++] = A2dpStreamContentId(Streams[i]);
  }
  if (n == 0) return STATUS_UNSUCCESSFUL;
  ULONG mixed = 0;
  NTSTATUS status = DrmPort->CreateContentMixed(ids, n, &mixed);
  DRMRIGHTS rights{};
  if (NT_SUCCESS(status)) {
    status = DrmPort->GetContentRights(mixed, &rights);
    // The new content exists by now, so it is destroyed here or it would leak.
    if (!NT_SUCCESS(status)) DrmPort->DestroyContent(mixed);
  }
  if (!NT_SUCCESS(status)) return status;
  if (MixedContent) DrmPort->DestroyContent(MixedContentId);
  MixedContent = true;
  MixedContentId = mixed;
  MixedRights = rights;
  return STATUS_SUCCESS;
}

namespace {

// The caller must have checked Instance and its size. The copy avoids relying on the alignment of
// the instance data.
ULONG PinOfInstance(PPCPROPERTY_REQUEST request) {
  ULONG pin = 0;
  std::memcpy(&pin, request->Instance, sizeof(pin));
  return pin;
}

NTSTATUS EffectsList(PPCPROPERTY_REQUEST request) {
  if (request->PropertyItem->Id != KSPROPERTY_AUDIOEFFECTSDISCOVERY_EFFECTSLIST) return STATUS_INVALID_DEVICE_REQUEST;
  // Basic support needs no pin, so it is answered before the instance is checked.
  if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) return EndpointBasicSupport(request, kAccessGetAndBasicSupport);
  if (request->InstanceSize < kMinInstanceSize || request->Instance == nullptr) return STATUS_INVALID_PARAMETER;
  if ((request->Verb & KSPROPERTY_TYPE_GET) == 0) return STATUS_INVALID_DEVICE_REQUEST;
  // A size of 0 is a query and returns 40. From 1 to 39 bytes the call fails and ValueSize stays
  // as it was.
  if (request->ValueSize == 0) {
    request->ValueSize = kEffectsListSize;
    return STATUS_BUFFER_OVERFLOW;
  }
  if (request->ValueSize < kEffectsListSize) return STATUS_BUFFER_TOO_SMALL;
  const KSMULTIPLE_ITEM header{kEffectsListSize, 2};
  auto* out = static_cast<UCHAR*>(request->Value);
  std::memcpy(out, &header, sizeof(header));
  std::memcpy(out + sizeof(header), kEffects, sizeof(kEffects));
  request->ValueSize = kEffectsListSize;
  return STATUS_SUCCESS;
}

// Checks the pin first, so the bridge pin refuses even a basic-support request. A proposal changes
// nothing; the status of IsFormatSupported is the whole answer.
NTSTATUS ProposedFormat(WaveRtMiniport* miniport, const PinFormatsAndModes* pins, ULONG pin_count,
                        PPCPROPERTY_REQUEST request) {
  if (request->InstanceSize < kMinInstanceSize || request->Instance == nullptr) return STATUS_INVALID_PARAMETER;
  const ULONG pin = PinOfInstance(request);
  if (pin >= pin_count) return STATUS_INVALID_PARAMETER;
  if (pins[pin].PinType == NoPin) return STATUS_NOT_SUPPORTED;
  if (pins[pin].PinType != SystemRenderPin) return STATUS_INVALID_PARAMETER;
  if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) return EndpointBasicSupport(request, kAccessSetAndBasicSupport);
  constexpr ULONG kFormatSize = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);
  if (request->ValueSize == 0) {
    request->ValueSize = kFormatSize;
    return STATUS_BUFFER_OVERFLOW;
  }
  // Asks for the full extensible format of 64 + 40 = 104 bytes. An 82-byte plain format is refused
  // here, although FormatMatches could accept it in NewStream.
  if (request->ValueSize < kFormatSize) return STATUS_BUFFER_TOO_SMALL;
  if ((request->Verb & KSPROPERTY_TYPE_SET) == 0) return STATUS_INVALID_DEVICE_REQUEST;
  return miniport->IsFormatSupported(pin, static_cast<const KSDATAFORMAT*>(request->Value), request->ValueSize);
}

}  // namespace

NTSTATUS WaveFilterPropertyHandler(PPCPROPERTY_REQUEST request) {
  // Goes back through IMiniportWaveRT, the base CreateWaveRtMiniport handed out, because the class
  // has several bases.
  auto* miniport = static_cast<WaveRtMiniport*>(static_cast<IMiniportWaveRT*>(request->MajorTarget));
  if (miniport == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  // This reference keeps the miniport alive until the handler is done with it.
  miniport->AddRef();
  const PCPROPERTY_ITEM* item = request->PropertyItem;
  NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
  if (*item->Set == KSPROPSETID_AudioEffectsDiscovery) {
    status = EffectsList(request);
  } else if (*item->Set == KSPROPSETID_Pin && item->Id == KSPROPERTY_PIN_PROPOSEDATAFORMAT) {
    // The 2 is the length of RenderPinFormatsAndModes and bounds the pin id taken from the
    // request.
    status = ProposedFormat(miniport, RenderPinFormatsAndModes, 2, request);
  }
  miniport->Release();
  TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_WAVERT_MINIPORT, "property %u, verb 0x%X: 0x%08X", item->Id, request->Verb,
              status);
  return status;
}

// The output is null unless the miniport was built. On success the caller owns the initial
// reference, and NonDelegatingRelease later frees the memory under the same tag.
NTSTATUS CreateWaveRtMiniport(PUNKNOWN* unknown, REFIID, PUNKNOWN, POOL_TYPE pool_type, PUNKNOWN adapter,
                              PVOID device_context, const EndpointDescriptor* endpoint) {
  *unknown = nullptr;
  void* memory = ExAllocatePoolZero(pool_type, sizeof(WaveRtMiniport), A2DP_MINIPORT_TAG);
  if (memory == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_WAVERT_MINIPORT, "no memory for the WaveRT miniport");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *unknown = static_cast<IMiniportWaveRT*>(new (memory) WaveRtMiniport(endpoint, adapter, device_context));
  return STATUS_SUCCESS;
}

namespace endpoint_detail {
// Defined beside the topology miniport, whose counter is private to that source file.
LONG TopologyMiniports();
LONG WaveMiniports() { return g_wave_miniports.load(); }
}  // namespace endpoint_detail

// The two counters are read one after the other, so the sum is exact only while no miniport is
// being created or released.
LONG EndpointMiniportCount() { return endpoint_detail::TopologyMiniports() + endpoint_detail::WaveMiniports(); }
