// The render endpoint of a source-role device: its description (the
// topology filter TopologySpeaker and the WaveRT filter WaveSpeaker joined by
// one physical connection), the notices of the device's stream that make the
// wave filter come and go, the 48 kHz switch of its format, and the
// miniports' creation and property handlers.
#pragma once

#include "platform/kernel/io.h"
#include "platform/portcls/ports.h"

constexpr ULONG A2DP_MINIPORT_TAG = PoolTag("MNWR");  // miniport and stream objects
constexpr ULONG A2DP_STREAM_TAG = PoolTag("MWRS");    // the render stream's own allocations

struct EndpointDescriptor;

using PFN_CREATE_MINIPORT = NTSTATUS (*)(PUNKNOWN* unknown, REFIID class_id, PUNKNOWN outer, POOL_TYPE pool_type,
                                         PUNKNOWN adapter, PVOID device_context,
                                         const EndpointDescriptor* endpoint);

// A property written on a subdevice's KSCATEGORY_AUDIO interface.
struct EndpointInterfaceProperty {
  const DEVPROPKEY* Key;
  DEVPROPTYPE Type;
  ULONG Size;
  const void* Data;
};

// One physical connection: 0 = topology pin to wave pin, 1 = wave pin to topology pin.
struct PhysicalConnectionRecord {
  ULONG TopologyPin;
  ULONG WavePin;
  ULONG Direction;
};

struct ModeAndDefaultFormat {
  GUID Mode;
  KSDATAFORMAT* DefaultFormat;
};

// Pin types of the formats-and-modes table.
constexpr ULONG NoPin = 0;
constexpr ULONG SystemRenderPin = 1;

struct PinFormatsAndModes {
  ULONG PinType;
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE* Formats;
  ULONG FormatCount;
  const ModeAndDefaultFormat* Modes;
  ULONG ModeCount;
};

struct EndpointDescriptor {
  ULONG DeviceType;  // 0: render endpoint
  PCWSTR TopologyName;
  PFN_CREATE_MINIPORT TopologyCreate;
  const PCFILTER_DESCRIPTOR* TopologyDescriptor;
  ULONG TopologyPropertyCount;
  const EndpointInterfaceProperty* TopologyProperties;
  PCWSTR WaveName;
  PFN_CREATE_MINIPORT WaveCreate;
  const PCFILTER_DESCRIPTOR* WaveDescriptor;
  ULONG WavePropertyCount;
  const EndpointInterfaceProperty* WaveProperties;
  ULONG DeviceMaxChannels;
  const PinFormatsAndModes* PinFormats;
  ULONG PinFormatCount;
  const PhysicalConnectionRecord* Connections;
  ULONG ConnectionCount;
};

// The render endpoint a source-role device offers.
extern const EndpointDescriptor A2dpRenderEndpoint;

// The device's stream opened: the endpoint appears and its jack is connected;
// closed: the jack is disconnected and the endpoint goes.
void EndpointStreamOpened(PDEVICE_OBJECT device);
void EndpointStreamClosed(PDEVICE_OBJECT device);
// The endpoint's range and format at 48000 Hz from now on.
void SwitchTo48kHz();
// The driver-wide tables as the driver's image holds them when it loads
// (44100 Hz, the static jack not connected): the platform keeps one image
// across loads.
void EndpointTablesAtLoad();
void TopologyTablesAtLoad();

NTSTATUS CreateTopologyMiniport(PUNKNOWN* unknown, REFIID class_id, PUNKNOWN outer, POOL_TYPE pool_type,
                                PUNKNOWN adapter, PVOID device_context, const EndpointDescriptor* endpoint);
NTSTATUS CreateWaveRtMiniport(PUNKNOWN* unknown, REFIID class_id, PUNKNOWN outer, POOL_TYPE pool_type,
                              PUNKNOWN adapter, PVOID device_context, const EndpointDescriptor* endpoint);
NTSTATUS TopologyPropertyHandler(PPCPROPERTY_REQUEST request);
NTSTATUS WaveFilterPropertyHandler(PPCPROPERTY_REQUEST request);

// The basic-support answer of a property with the access flags given.
NTSTATUS EndpointBasicSupport(PPCPROPERTY_REQUEST request, ULONG access_flags);

// Miniport objects alive in the driver.
LONG EndpointMiniportCount();
