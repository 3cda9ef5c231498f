// The WaveRT filter WaveSpeaker: its miniport with the stream bookkeeping
// (streams per mode, mixed content), and the render stream the miniport
// creates.
#pragma once

#include <atomic>

#include "driver/core/a2dp_endpoint.h"
#include "platform/portcls/ports.h"

constexpr ULONG A2DP_MODE_COUNT = 7;

struct WaveRtRenderStream;

class WaveRtMiniport final : public IMiniportWaveRT, public IMiniportAudioSignalProcessing, public INonDelegatingUnknown {
 public:
  WaveRtMiniport(const EndpointDescriptor* endpoint, PUNKNOWN adapter, PVOID device_context);

  NTSTATUS QueryInterface(REFIID iid, PVOID* object) override { return NonDelegatingQueryInterface(iid, object); }
  ULONG AddRef() override { return NonDelegatingAddRef(); }
  ULONG Release() override { return NonDelegatingRelease(); }
  NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* object) override;
  ULONG NonDelegatingAddRef() override { return ++Refs; }
  ULONG NonDelegatingRelease() override;

  NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) override;
  NTSTATUS DataRangeIntersection(ULONG pin, PKSDATARANGE client_range, PKSDATARANGE our_range, ULONG output_length,
                                 PVOID format, PULONG result_length) override;
  NTSTATUS Init(PUNKNOWN adapter, PRESOURCELIST resources, PPORTWAVERT port) override;
  NTSTATUS NewStream(PMINIPORTWAVERTSTREAM* stream, PUNKNOWN outer, PPORTWAVERTSTREAM port_stream, ULONG pin,
                     BOOLEAN capture, PKSDATAFORMAT format) override;
  NTSTATUS GetDeviceDescription(PDEVICE_DESCRIPTION description) override;
  NTSTATUS GetModes(ULONG pin, GUID* modes, ULONG* count) override;

  // The format check of a pin: STATUS_NO_MATCH when no format of its list matches.
  NTSTATUS IsFormatSupported(ULONG pin, const KSDATAFORMAT* format, ULONG format_length);
  // Stream bookkeeping, called by the stream.
  void RegisterStream(WaveRtRenderStream* stream, ULONG mode_bit);
  void UnregisterStream(WaveRtRenderStream* stream, ULONG mode_bit);
  // The mixed content of every stream's content ID, kept when it can be made.
  NTSTATUS UpdateDrmRights();

  PUNKNOWN Adapter() const { return AdapterUnknown; }
  ULONG MaxChannels() const { return DeviceMaxChannels; }
  PVOID Context() const { return DeviceContext; }
  const EndpointDescriptor* EndpointOf() const { return Endpoint; }

 private:
  ~WaveRtMiniport();

  std::atomic<ULONG> Refs{1};
  PCFILTER_DESCRIPTOR FilterDescriptor;
  const PinFormatsAndModes* PinFormats;
  ULONG PinFormatCount;
  ULONG DeviceMaxChannels;
  ULONG DeviceType;
  PUNKNOWN AdapterUnknown;
  PVOID DeviceContext;
  const EndpointDescriptor* Endpoint;
  ULONG MaxStreams = 0;
  WaveRtRenderStream** Streams = nullptr;
  ULONG StreamCount = 0;
  ULONG ModesInUse = 0;
  PDRMPORT2 DrmPort = nullptr;
  PPORTEVENTS PortEvents = nullptr;
  ULONG MixedContentId = 0;
  DRMRIGHTS MixedRights{};
  bool MixedContent = false;
};

// The mode's bit in the stream bookkeeping; 0 for a mode outside the seven.
ULONG A2dpModeBit(const GUID& mode);

// A new render stream, initialised, with its notification interface referenced.
NTSTATUS A2dpCreateRenderStream(WaveRtMiniport* miniport, PPORTWAVERTSTREAM port_stream, ULONG pin, BOOLEAN capture,
                                const KSDATAFORMAT* format, const GUID& mode, PMINIPORTWAVERTSTREAM* out);
ULONG A2dpStreamContentId(const WaveRtRenderStream* stream);
