// The render endpoint's description and the stream notices that make its
// wave filter come and go.
#include "driver/core/a2dp_endpoint.h"

#include "driver/core/a2dp_adapter.h"
#include "driver/core/a2dp_device.h"
#include "driver/core/trace.h"
#include "platform/kernel/status.h"

// Describes one render endpoint in constant tables, then adds or drops it as the device's stream
// opens and closes. A2dpRenderEndpoint gathers the filter descriptors, interface properties, pin
// formats and connection, and both notices pass that same record to the device's adapter. The
// adapter and the jack description come from the device context, and either may be null.
extern const PCFILTER_DESCRIPTOR TopologyFilterDescriptor;
extern const PCFILTER_DESCRIPTOR WaveFilterDescriptor;
extern const PinFormatsAndModes RenderPinFormatsAndModes[2];

namespace {

// The audio packet-size constraints, as the audio engine reads them from the
// wave filter's interface: a 1 ms minimum period, and the processing packets
// of the default and movie modes.
struct PacketSizeConstraint {
  GUID ProcessingMode;
  ULONG SamplesPerProcessingPacket;
  ULONG ProcessingPacketDurationInHns;
};
struct PacketSizeConstraints {
  ULONG MinPacketPeriodInHns;
  ULONG PacketSizeFileAlignment;
  ULONG Reserved;
  ULONG NumProcessingModeConstraints;
  PacketSizeConstraint Constraints[2];
};
// Four ULONGs (16) plus two 24-byte constraints make 64. The structure is published as raw bytes,
// so padding or a changed field would shift what the reader sees.
static_assert(sizeof(PacketSizeConstraints) == 64);

// {13E004D6-B066-43BD-913B-A415CD13DA87}, id 2
const DEVPROPKEY kPacketSizeConstraintsKey = {
    {0x13E004D6, 0xB066, 0x43BD, {0x91, 0x3B, 0xA4, 0x15, 0xCD, 0x13, 0xDA, 0x87}}, 2};
// The period counts 100 ns units: 10000 x 100 ns = 1 ms. The 2 must match the number of entries in
// Constraints.
const PacketSizeConstraints kPacketSizeConstraints = {
    10000, 3, 0, 2, {{AUDIO_SIGNALPROCESSINGMODE_DEFAULT, 128, 0}, {AUDIO_SIGNALPROCESSINGMODE_MOVIE, 1024, 0}}};
const EndpointInterfaceProperty kWaveInterfaceProperties[] = {
    {&kPacketSizeConstraintsKey, DEVPROP_TYPE_BINARY, sizeof(kPacketSizeConstraints), &kPacketSizeConstraints}};

const PhysicalConnectionRecord kConnections[] = {{0, 1, 1}};  // wave pin 1 to topology pin 0

}  // namespace

// Initialized by position, so the order must follow EndpointDescriptor. The counts after the
// property, format and connection tables are written by hand and must change with them.
const EndpointDescriptor A2dpRenderEndpoint = {
    0,
    u"TopologySpeaker",
    CreateTopologyMiniport,
    &TopologyFilterDescriptor,
    0,
    nullptr,
    u"WaveSpeaker",
    CreateWaveRtMiniport,
    &WaveFilterDescriptor,
    1,
    kWaveInterfaceProperties,
    2,
    RenderPinFormatsAndModes,
    2,
    kConnections,
    1,
};

void EndpointStreamOpened(PDEVICE_OBJECT device) {
  A2dpDeviceContext* dev = A2dpGetDeviceContext(device);
  if (dev->Adapter == nullptr) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CORE, "render endpoint of device %p: stream opened, no adapter",
                static_cast<void*>(device));
    return;
  }
  PUNKNOWN topology = nullptr;
  PUNKNOWN wave = nullptr;
  const NTSTATUS status = dev->Adapter->AddEndpoint(nullptr, &A2dpRenderEndpoint, nullptr, &topology, &wave);
  // Neither interface is needed here, so the references handed back are dropped at once; the null
  // initialization lets these checks skip one that was not set.
  if (topology) topology->Release();
  if (wave) wave->Release();
  if (dev->JackDescription) dev->JackDescription->IsConnected = 1;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CORE, "render endpoint of device %p: stream opened, 0x%08X",
              static_cast<void*>(device), status);
}

void EndpointStreamClosed(PDEVICE_OBJECT device) {
  A2dpDeviceContext* dev = A2dpGetDeviceContext(device);
  // Cleared before the adapter check, so the jack reads disconnected even when there is no
  // endpoint to drop.
  if (dev->JackDescription) dev->JackDescription->IsConnected = 0;
  if (dev->Adapter == nullptr) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CORE, "render endpoint of device %p: stream closed, no adapter",
                static_cast<void*>(device));
    return;
  }
  const NTSTATUS status = dev->Adapter->DropEndpoint(&A2dpRenderEndpoint);
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CORE, "render endpoint of device %p: stream closed, 0x%08X",
              static_cast<void*>(device), status);
}
