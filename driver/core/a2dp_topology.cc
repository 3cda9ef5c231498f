// The topology filter TopologySpeaker: its miniport and its properties (the
// jack descriptions and the Bluetooth one-shot connect and disconnect).
#include <atomic>
#include <cstring>
#include <new>

#include "driver/a2dp/a2dp_context.h"
#include "driver/core/a2dp_adapter.h"
#include "driver/core/a2dp_device.h"
#include "driver/core/a2dp_endpoint.h"
#include "driver/core/a2dp_ioctl.h"
#include "driver/core/trace.h"
#include "platform/kernel/status.h"

namespace {

// Provides the speaker's topology filter: the descriptor tables, a reference-counted miniport and
// the handler behind its four properties. A request enters at TopologyPropertyHandler, which picks
// JackDescription or OneShot by property set and id; these find the device through the miniport's
// adapter, so Init must have succeeded first. The tables are driver-wide and shared by all
// miniports, including the jack whose IsConnected flag OneShot writes and TopologyTablesAtLoad
// clears. EndpointBasicSupport also serves the wave filter's properties.
std::atomic<LONG> g_miniports{0};

// Bounds the index into g_pin_jacks, so it has to agree with the number of pins in kTopologyPins.
constexpr ULONG kJackPins = 2;
// An 8-byte KSMULTIPLE_ITEM comes before the single description: 8 + 28 here, 8 + 8 for the second
// form.
constexpr ULONG kJackDescriptionSize = sizeof(KSMULTIPLE_ITEM) + sizeof(KSJACK_DESCRIPTION);    // 36
constexpr ULONG kJackDescription2Size = sizeof(KSMULTIPLE_ITEM) + sizeof(KSJACK_DESCRIPTION2);  // 16
constexpr ULONG kAccessGetAndBasicSupport = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT;

// The driver-wide jacks per topology pin: the bridge pin has none.
KSJACK_DESCRIPTION g_speaker_jack = {KSAUDIO_SPEAKER_STEREO, 0, eConnTypeUnknown, eGeoLocNotApplicable,
                                     eGenLocPrimaryBox,      ePortConnJack, 0};
// Decides only whether a pin has a jack. The description that is reported comes from the device
// context.
KSJACK_DESCRIPTION* const g_pin_jacks[kJackPins] = {nullptr, &g_speaker_jack};

const PCPROPERTY_ITEM kTopologyProperties[] = {
    {&KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
     TopologyPropertyHandler},
    {&KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION2, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
     TopologyPropertyHandler},
    {&KSPROPSETID_BtAudio, KSPROPERTY_ONESHOT_RECONNECT, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
     TopologyPropertyHandler},
    {&KSPROPSETID_BtAudio, KSPROPERTY_ONESHOT_DISCONNECT, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
     TopologyPropertyHandler},
};
const PCAUTOMATION_TABLE kTopologyAutomation = {
    sizeof(PCPROPERTY_ITEM), sizeof(kTopologyProperties) / sizeof(kTopologyProperties[0]), kTopologyProperties, 0, 0,
    nullptr, 0, 0, nullptr, 0};

KSDATARANGE g_analog_range = {sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG,
                              KSDATAFORMAT_SPECIFIER_NONE};
const PKSDATARANGE kAnalogRanges[] = {&g_analog_range};

const PCPIN_DESCRIPTOR kTopologyPins[] = {
    {0, 0, 0, nullptr,
     {0, nullptr, 0, nullptr, 1, kAnalogRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO, nullptr}},
    {0, 0, 0, nullptr,
     {0, nullptr, 0, nullptr, 1, kAnalogRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_SPEAKER,
      nullptr}},
};
// PCFILTER_NODE at both ends means the filter itself, so pin 0 leads straight to pin 1 with no
// node between.
const PCCONNECTION_DESCRIPTOR kTopologyConnections[] = {{PCFILTER_NODE, 0, PCFILTER_NODE, 1}};

// Lives in pool memory from CreateTopologyMiniport and starts with one reference, which belongs to
// the creator. The adapter and port events references taken in Init are kept until the last
// release.
class TopologyMiniport final : public IMiniportTopology, public INonDelegatingUnknown {
 public:
  TopologyMiniport(const EndpointDescriptor* endpoint, PVOID device_context)
      : descriptor_(endpoint->TopologyDescriptor),
        max_channels_(endpoint->DeviceMaxChannels),
        device_type_(endpoint->DeviceType),
        device_context_(device_context) {
    ++g_miniports;
  }

  // There is no outer object to delegate to, so the ordinary IUnknown calls use the miniport's own
  // count.
  NTSTATUS QueryInterface(REFIID iid, PVOID* object) override { return NonDelegatingQueryInterface(iid, object); }
  ULONG AddRef() override { return NonDelegatingAddRef(); }
  ULONG Release() override { return NonDelegatingRelease(); }
  NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* object) override {
    if (object == nullptr) return STATUS_INVALID_PARAMETER;
    if (iid == IID_IUnknown || iid == IID_IMiniport || iid == IID_IMiniportTopology) {
      *object = static_cast<IMiniportTopology*>(this);
      NonDelegatingAddRef();
      return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
  }
  ULONG NonDelegatingAddRef() override { return ++refs_; }
  ULONG NonDelegatingRelease() override {
    // Kept in a local because refs_ is gone by the time the count is returned.
    const ULONG left = --refs_;
    if (left == 0) {
      if (adapter_) adapter_->Release();
      if (port_events_) port_events_->Release();
      --g_miniports;
      // The object was built by placement new, so its destructor is called by hand and the memory
      // goes back under the tag it was allocated with.
      this->~TopologyMiniport();
      ExFreePoolWithTag(this, A2DP_MINIPORT_TAG);
    }
    return left;
  }

  NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) override {
    *description = const_cast<PPCFILTER_DESCRIPTOR>(descriptor_);
    return STATUS_SUCCESS;
  }
  // The framework's default intersection serves the analog ranges.
  NTSTATUS DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override {
    return STATUS_NOT_IMPLEMENTED;
  }
  // Both QueryInterface calls return references that the miniport keeps. If the second fails, the
  // adapter is released and cleared, so the final release does not drop it again.
  NTSTATUS Init(PUNKNOWN adapter, PRESOURCELIST, PPORTTOPOLOGY port) override {
    PVOID object = nullptr;
    NTSTATUS status = adapter ? adapter->QueryInterface(IID_IAudioAdapter, &object) : STATUS_INVALID_PARAMETER;
    if (!NT_SUCCESS(status)) return status;
    adapter_ = static_cast<IAudioAdapter*>(object);
    status = port->QueryInterface(IID_IPortEvents, &object);
    if (!NT_SUCCESS(status)) {
      adapter_->Release();
      adapter_ = nullptr;
      return status;
    }
    port_events_ = static_cast<PPORTEVENTS>(object);
    return STATUS_SUCCESS;
  }

  IAudioAdapter* adapter() const { return adapter_; }
  ULONG device_max_channels() const { return max_channels_; }
  ULONG device_type() const { return device_type_; }
  PVOID device_context() const { return device_context_; }

 private:
  ~TopologyMiniport() = default;

  std::atomic<ULONG> refs_{1};
  const PCFILTER_DESCRIPTOR* descriptor_;
  ULONG max_channels_;
  ULONG device_type_;
  PVOID device_context_;
  IAudioAdapter* adapter_ = nullptr;
  PPORTEVENTS port_events_ = nullptr;
};

// The request's pin, when it names one with a jack.
KSJACK_DESCRIPTION* JackOf(PPCPROPERTY_REQUEST request) {
  // The pin id takes 4 bytes, so an instance of 3 or fewer cannot hold it. Pin 0 gives null as the
  // bridge, pin 1 gives the speaker jack, and pin 2 is out of range.
  if (request->InstanceSize <= 3 || request->Instance == nullptr) return nullptr;
  ULONG pin = 0;
  std::memcpy(&pin, request->Instance, sizeof(pin));
  return pin < kJackPins ? g_pin_jacks[pin] : nullptr;
}

// Checks the value buffer of a jack request: its answer when it is not to be written.
bool JackValueRefused(PPCPROPERTY_REQUEST request, ULONG size, NTSTATUS* status) {
  // With a size of 36, a ValueSize of 0 is a size query and comes back as 36 with
  // STATUS_BUFFER_OVERFLOW; 20 is too small and stays 20; 36 without the GET verb is an invalid
  // request. When the result is false, status is left untouched.
  if (request->ValueSize == 0) {
    request->ValueSize = size;
    *status = STATUS_BUFFER_OVERFLOW;
  } else if (request->ValueSize < size) {
    *status = STATUS_BUFFER_TOO_SMALL;
  } else if ((request->Verb & KSPROPERTY_TYPE_GET) == 0) {
    *status = STATUS_INVALID_DEVICE_REQUEST;
  } else {
    return false;
  }
  return true;
}

PDEVICE_OBJECT DeviceOf(PPCPROPERTY_REQUEST request) {
  // MajorTarget is cast back through IMiniportTopology, the base it was handed out as. The class
  // has a second base, so a direct cast could give a wrong address.
  auto* miniport = static_cast<TopologyMiniport*>(static_cast<IMiniportTopology*>(request->MajorTarget));
  return miniport && miniport->adapter() ? miniport->adapter()->GetDeviceObject() : nullptr;
}

NTSTATUS JackDescription(PPCPROPERTY_REQUEST request, bool second) {
  if (JackOf(request) == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  // Answered before the size check, because a basic-support buffer holds access flags and not a
  // jack description.
  if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) return EndpointBasicSupport(request, kAccessGetAndBasicSupport);
  const ULONG size = second ? kJackDescription2Size : kJackDescriptionSize;
  NTSTATUS status = STATUS_SUCCESS;
  if (JackValueRefused(request, size, &status)) return status;
  auto* out = static_cast<UCHAR*>(request->Value);
  const KSMULTIPLE_ITEM header{size, 1};
  std::memcpy(out, &header, sizeof(header));
  if (second) {
    // The second form is constant and needs no device, so it is answered even when the adapter
    // gives none.
    const KSJACK_DESCRIPTION2 jack{0, JACKDESC2_PRESENCE_DETECT_CAPABILITY};
    std::memcpy(out + sizeof(header), &jack, sizeof(jack));
  } else {
    PDEVICE_OBJECT device = DeviceOf(request);
    const KSJACK_DESCRIPTION* jack = device ? A2dpGetDeviceContext(device)->JackDescription : nullptr;
    // Removal clears this pointer after freeing the description, so a null is refused here.
    if (jack == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    std::memcpy(out + sizeof(header), jack, sizeof(*jack));
  }
  request->ValueSize = size;
  return STATUS_SUCCESS;
}

// A GET is the trigger and returns no data. The request succeeds whatever A2dpConnect or
// A2dpDisconnect gave, since their result is just traced.
NTSTATUS OneShot(PPCPROPERTY_REQUEST request, bool connect) {
  if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) return EndpointBasicSupport(request, kAccessGetAndBasicSupport);
  if ((request->Verb & KSPROPERTY_TYPE_GET) == 0) return STATUS_INVALID_DEVICE_REQUEST;
  PDEVICE_OBJECT device = DeviceOf(request);
  if (device == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  A2dpDeviceContext* dev = A2dpGetDeviceContext(device);
  // A device without a context counts as idle, so the call below is still made.
  const ULONG state = dev->A2dpContext ? dev->A2dpContext->State.load() : A2DP_STATE_IDLE;
  // A connection already being set up is left to run.
  if (state != A2DP_STATE_CONFIGURED) {
    const int result = connect ? A2dpConnect(device) : A2dpDisconnect(device);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_TOPOLOGY, "one-shot %s: %d", connect ? "reconnect" : "disconnect",
                result);
  } else {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_TOPOLOGY, "one-shot %s while configured: left to the attempt",
                connect ? "reconnect" : "disconnect");
  }
  // Follows the request and not its outcome, and is set even when the attempt was left alone.
  g_speaker_jack.IsConnected = connect ? 1 : 0;
  request->ValueSize = 0;
  return STATUS_SUCCESS;
}

}  // namespace

// The counts of 2 pins, 0 nodes and 1 connection are written by hand and must follow the tables
// above. Without extern, a const object would be invisible to other source files.
extern const PCFILTER_DESCRIPTOR TopologyFilterDescriptor = {
    0,       &kTopologyAutomation, sizeof(PCPIN_DESCRIPTOR), 2, kTopologyPins, sizeof(PCNODE_DESCRIPTOR), 0, nullptr, 1,
    kTopologyConnections, 0, nullptr};

// EndpointTablesAtLoad calls this, so a flag left by an earlier one-shot does not survive a load.
void TopologyTablesAtLoad() { g_speaker_jack.IsConnected = 0; }

// The buffer size picks the answer: room for a KSPROPERTY_DESCRIPTION gets the whole structure, 4
// bytes or more get the access flags alone, and fewer than 4 fail with ValueSize set to 0.
NTSTATUS EndpointBasicSupport(PPCPROPERTY_REQUEST request, ULONG access_flags) {
  if (request->ValueSize >= sizeof(KSPROPERTY_DESCRIPTION)) {
    KSPROPERTY_DESCRIPTION d{};
    d.AccessFlags = access_flags;
    d.DescriptionSize = sizeof(KSPROPERTY_DESCRIPTION);
    std::memcpy(request->Value, &d, sizeof(d));
    request->ValueSize = sizeof(d);
    return STATUS_SUCCESS;
  }
  if (request->ValueSize >= sizeof(ULONG)) {
    std::memcpy(request->Value, &access_flags, sizeof(ULONG));
    request->ValueSize = sizeof(ULONG);
    return STATUS_SUCCESS;
  }
  request->ValueSize = 0;
  return STATUS_BUFFER_TOO_SMALL;
}

// The output is cleared first, so it is null if the allocation fails. The pointer is stored as
// IMiniportTopology, which DeviceOf relies on, and carries the one initial reference.
NTSTATUS CreateTopologyMiniport(PUNKNOWN* unknown, REFIID, PUNKNOWN, POOL_TYPE pool_type, PUNKNOWN,
                                PVOID device_context, const EndpointDescriptor* endpoint) {
  *unknown = nullptr;
  void* memory = ExAllocatePoolZero(pool_type, sizeof(TopologyMiniport), A2DP_MINIPORT_TAG);
  if (memory == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_TOPOLOGY, "no memory for the topology miniport");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *unknown = static_cast<IMiniportTopology*>(new (memory) TopologyMiniport(endpoint, device_context));
  return STATUS_SUCCESS;
}

NTSTATUS TopologyPropertyHandler(PPCPROPERTY_REQUEST request) {
  const PCPROPERTY_ITEM* item = request->PropertyItem;
  // Stays the answer for a set and id that match no branch. Both are compared, since ids are
  // unique only within their set.
  NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
  if (*item->Set == KSPROPSETID_Jack && item->Id == KSPROPERTY_JACK_DESCRIPTION) {
    status = JackDescription(request, false);
  } else if (*item->Set == KSPROPSETID_Jack && item->Id == KSPROPERTY_JACK_DESCRIPTION2) {
    status = JackDescription(request, true);
  } else if (*item->Set == KSPROPSETID_BtAudio && item->Id == KSPROPERTY_ONESHOT_RECONNECT) {
    status = OneShot(request, true);
  } else if (*item->Set == KSPROPSETID_BtAudio && item->Id == KSPROPERTY_ONESHOT_DISCONNECT) {
    status = OneShot(request, false);
  }
  TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_TOPOLOGY, "property %u, verb 0x%X: 0x%08X", item->Id, request->Verb, status);
  return status;
}

namespace endpoint_detail {
LONG TopologyMiniports() { return g_miniports.load(); }
}  // namespace endpoint_detail
