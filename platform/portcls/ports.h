// Ports and subdevices of the audio class framework: the port and miniport
// interfaces in their published method orders, the WaveRT stream interfaces,
// the framework's creation and registration routines, and the interface
// properties of a subdevice's device interfaces.
#pragma once

#include "platform/portcls/ks.h"
#include "platform/portcls/portcls.h"

// Class and interface IDs.
// {B4C90A32-5791-11D0-86F9-00A0C911B544}
constexpr GUID CLSID_PortTopology = {0xB4C90A32, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
// {CC9BE57A-EB9E-42B4-94FC-0CAD3DBCE7FA}
constexpr GUID CLSID_PortWaveRT = {0xCC9BE57A, 0xEB9E, 0x42B4, {0x94, 0xFC, 0x0C, 0xAD, 0x3D, 0xBC, 0xE7, 0xFA}};
// {B4C90A25-5791-11D0-86F9-00A0C911B544}
constexpr GUID IID_IPort = {0xB4C90A25, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
// {B4C90A30-5791-11D0-86F9-00A0C911B544}
constexpr GUID IID_IPortTopology = {0xB4C90A30, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
// {339FF909-68A9-4310-B09B-274E96EE4CBD}
constexpr GUID IID_IPortWaveRT = {0x339FF909, 0x68A9, 0x4310, {0xB0, 0x9B, 0x27, 0x4E, 0x96, 0xEE, 0x4C, 0xBD}};
// {1339F6AE-B8C0-4D2E-A28D-FDB5ED54C8CE} (not in the driver's use)
constexpr GUID IID_IPortWaveRTStream = {0x1339F6AE, 0xB8C0, 0x4D2E, {0xA2, 0x8D, 0xFD, 0xB5, 0xED, 0x54, 0xC8, 0xCE}};
// {A80F29C4-5498-11D2-95D9-00C04FB925D3}
constexpr GUID IID_IPortEvents = {0xA80F29C4, 0x5498, 0x11D2, {0x95, 0xD9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
// {1ACCE59C-7311-4B6B-9FBA-CC3BA59ACDCE}
constexpr GUID IID_IDrmPort2 = {0x1ACCE59C, 0x7311, 0x4B6B, {0x9F, 0xBA, 0xCC, 0x3B, 0xA5, 0x9A, 0xCD, 0xCE}};
// {47BA0351-BC4B-4869-8134-B74FE17852D8}
constexpr GUID IID_IPortClsPower = {0x47BA0351, 0xBC4B, 0x4869, {0x81, 0x34, 0xB7, 0x4F, 0xE1, 0x78, 0x52, 0xD8}};
// {16738177-E199-41F9-9A87-ABB2A5432F21}
constexpr GUID IID_IUnregisterSubdevice = {
    0x16738177, 0xE199, 0x41F9, {0x9A, 0x87, 0xAB, 0xB2, 0xA5, 0x43, 0x2F, 0x21}};
// {6C38E231-2A0D-428D-81F8-07CC428BB9A4}
constexpr GUID IID_IUnregisterPhysicalConnection = {
    0x6C38E231, 0x2A0D, 0x428D, {0x81, 0xF8, 0x07, 0xCC, 0x42, 0x8B, 0xB9, 0xA4}};
// {B4C90A24-5791-11D0-86F9-00A0C911B544}
constexpr GUID IID_IMiniport = {0xB4C90A24, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
// {B4C90A31-5791-11D0-86F9-00A0C911B544}
constexpr GUID IID_IMiniportTopology = {0xB4C90A31, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
// {0F9FC4D6-6061-4F3C-B1FC-075E35F7960A}
constexpr GUID IID_IMiniportWaveRT = {0x0F9FC4D6, 0x6061, 0x4F3C, {0xB1, 0xFC, 0x07, 0x5E, 0x35, 0xF7, 0x96, 0x0A}};
// {000AC9AB-FAAB-4F3D-9455-6FF8306A74A0}
constexpr GUID IID_IMiniportWaveRTStream = {
    0x000AC9AB, 0xFAAB, 0x4F3D, {0x94, 0x55, 0x6F, 0xF8, 0x30, 0x6A, 0x74, 0xA0}};
// {23759128-96F1-423B-AB4D-81635BCF8CA1}
constexpr GUID IID_IMiniportWaveRTStreamNotification = {
    0x23759128, 0x96F1, 0x423B, {0xAB, 0x4D, 0x81, 0x63, 0x5B, 0xCF, 0x8C, 0xA1}};
// {831FC7BC-6347-44BC-B47B-C0C657B5BF73}
constexpr GUID IID_IMiniportWaveRTOutputStream = {
    0x831FC7BC, 0x6347, 0x44BC, {0xB4, 0x7B, 0xC0, 0xC6, 0x57, 0xB5, 0xBF, 0x73}};
// {B532678C-BE50-472D-9973-8A6F16594989}
constexpr GUID IID_IMiniportAudioSignalProcessing = {
    0xB532678C, 0xBE50, 0x472D, {0x99, 0x73, 0x8A, 0x6F, 0x16, 0x59, 0x49, 0x89}};
// {1915C967-3299-48CB-A3E4-69FD1D1B306E}
constexpr GUID IID_IDrmAudioStream = {0x1915C967, 0x3299, 0x48CB, {0xA3, 0xE4, 0x69, 0xFD, 0x1D, 0x1B, 0x30, 0x6E}};

// Ports.
struct IPort : IUnknown {
  // The port's Init hands adapter and resources on to the miniport's own Init, with the port
  // itself as the extra argument, so the miniport must be ready for that call before this one
  // returns. Keep the declaration order: callers reach methods by vtable slot, and the three
  // IUnknown methods put this one in slot 3.
  virtual NTSTATUS Init(PDEVICE_OBJECT device, PIRP irp, PUNKNOWN miniport, PUNKNOWN adapter,
                        PRESOURCELIST resources) = 0;
  // length and result_length count bytes. When the buffer is too small the call fails and
  // result_length tells the size to retry with.
  virtual NTSTATUS GetDeviceProperty(DEVICE_REGISTRY_PROPERTY property, ULONG length, PVOID buffer,
                                     PULONG result_length) = 0;
  // key receives an interface pointer with a reference that the caller must release. Its PVOID
  // type means the compiler can't catch a wrong destination type.
  virtual NTSTATUS NewRegistryKey(PVOID* key, PUNKNOWN outer, ULONG type, ACCESS_MASK access, PVOID attributes,
                                  ULONG create_options, PULONG disposition) = 0;

 protected:
  // Protected and non-virtual: nobody can delete a port through this pointer, so its life ends
  // through Release, and no destructor slot enters the vtable. The other interfaces here follow
  // the same rule.
  ~IPort() = default;
};
using PPORT = IPort*;
// Adds no methods, so its vtable matches IPort's. The separate type lets a topology miniport's
// Init refuse a WaveRT port at compile time.
struct IPortTopology : IPort {
 protected:
  ~IPortTopology() = default;
};
using PPORTTOPOLOGY = IPortTopology*;
struct IPortWaveRT : IPort {
 protected:
  ~IPortWaveRT() = default;
};
using PPORTWAVERT = IPortWaveRT*;

// The cyclic buffer's memory, as the port gives it to a stream.
struct IPortWaveRTStream : IUnknown {
  // Pages come back described by an MDL but without a kernel address; MapAllocatedPages supplies
  // that. The pages need not be contiguous, so hardware must be programmed page by page.
  virtual PMDL AllocatePagesForMdl(PHYSICAL_ADDRESS highest, SIZE_T bytes) = 0;
  // For DMA engines that take one base address: the whole range is physically contiguous and lies
  // between lowest and highest.
  virtual PMDL AllocateContiguousPagesForMdl(PHYSICAL_ADDRESS lowest, PHYSICAL_ADDRESS highest, SIZE_T bytes) = 0;
  virtual PVOID MapAllocatedPages(PMDL mdl, MEMORY_CACHING_TYPE cache) = 0;
  // Needs both the address from MapAllocatedPages and the MDL it was made from. Unmap before
  // FreePagesFromMdl, or the mapping would outlive its pages.
  virtual void UnmapAllocatedPages(PVOID va, PMDL mdl) = 0;
  virtual void FreePagesFromMdl(PMDL mdl) = 0;
  virtual ULONG GetPhysicalPagesCount(PMDL mdl) = 0;
  // index counts pages from 0 and must stay below GetPhysicalPagesCount for the same MDL. A count
  // of 4 allows indexes 0 to 3.
  virtual PHYSICAL_ADDRESS GetPhysicalPageAddress(PMDL mdl, ULONG index) = 0;

 protected:
  ~IPortWaveRTStream() = default;
};
using PPORTWAVERTSTREAM = IPortWaveRTStream*;

struct IPortEvents : IUnknown {
  // Hands an event entry to the port's list; GenerateEventList later signals the entries there
  // that match.
  virtual void AddEventToEventList(PVOID event_entry) = 0;
  // pin_id counts only when pin_event is true, and node_id only when node_event is true. Pass
  // FALSE to leave that part out of the match rather than relying on a special ID.
  virtual void GenerateEventList(const GUID* set, ULONG event_id, BOOLEAN pin_event, ULONG pin_id, BOOLEAN node_event,
                                 ULONG node_id) = 0;

 protected:
  ~IPortEvents() = default;
};
using PPORTEVENTS = IPortEvents*;

struct IDrmPort2 : IUnknown {
  // Combines the rights of count content IDs into a new ID for the mixed stream. The new ID
  // belongs to the caller, who gives it up with DestroyContent.
  virtual NTSTATUS CreateContentMixed(PULONG content_ids, ULONG count, PULONG mixed) = 0;
  virtual NTSTATUS DestroyContent(ULONG content_id) = 0;
  virtual NTSTATUS ForwardContentToFileObject(ULONG content_id, PVOID file_object) = 0;
  // methods is the number of methods in the interface behind unknown, so it must be kept in step
  // with that interface's declaration.
  virtual NTSTATUS ForwardContentToInterface(ULONG content_id, PUNKNOWN unknown, ULONG methods) = 0;
  virtual NTSTATUS GetContentRights(ULONG content_id, PDRMRIGHTS rights) = 0;
  // This method and ForwardContentToDeviceObject are what IDrmPort2 adds to the five of IDrmPort.
  // They must stay last so that the first five keep the slots that IDrmPort callers use.
  virtual NTSTATUS AddContentHandlers(ULONG content_id, PVOID* handlers, ULONG count) = 0;
  virtual NTSTATUS ForwardContentToDeviceObject(ULONG content_id, PVOID reserved, PVOID forward) = 0;

 protected:
  ~IDrmPort2() = default;
};
using PDRMPORT2 = IDrmPort2*;

struct IPortClsPower : IUnknown {
  // unknown is the adapter object whose power management interface gets the device's power
  // changes. Unregistering names only the device, so drop the registration before the adapter
  // object goes away.
  virtual NTSTATUS RegisterAdapterPowerManagement(PUNKNOWN unknown, PDEVICE_OBJECT device) = 0;
  virtual NTSTATUS UnregisterAdapterPowerManagement(PDEVICE_OBJECT device) = 0;
  virtual NTSTATUS SetIdlePowerManagement(PDEVICE_OBJECT device, BOOLEAN enabled) = 0;

 protected:
  ~IPortClsPower() = default;
};
using PPORTCLSPOWER = IPortClsPower*;

struct IUnregisterSubdevice : IUnknown {
  // Undoes PcRegisterSubdevice for the same device and port. The interface is obtained by querying
  // the port, and physical connections that involve the subdevice should be removed first.
  virtual NTSTATUS UnregisterSubdevice(PDEVICE_OBJECT device, PUNKNOWN unknown) = 0;

 protected:
  ~IUnregisterSubdevice() = default;
};
using PUNREGISTERSUBDEVICE = IUnregisterSubdevice*;

struct IUnregisterPhysicalConnection : IUnknown {
  // The arguments must repeat those given at registration, in the same direction: a connection
  // registered from A to B isn't found as B to A. The two variants below replace one end by the
  // symbolic link of a filter outside this adapter.
  virtual NTSTATUS UnregisterPhysicalConnection(PDEVICE_OBJECT device, PUNKNOWN from, ULONG from_pin, PUNKNOWN to,
                                                ULONG to_pin) = 0;
  virtual NTSTATUS UnregisterPhysicalConnectionToExternal(PDEVICE_OBJECT device, PUNKNOWN from, ULONG from_pin,
                                                          PUNICODE_STRING to, ULONG to_pin) = 0;
  virtual NTSTATUS UnregisterPhysicalConnectionFromExternal(PDEVICE_OBJECT device, PUNICODE_STRING from,
                                                            ULONG from_pin, PUNKNOWN to, ULONG to_pin) = 0;

 protected:
  ~IUnregisterPhysicalConnection() = default;
};
using PUNREGISTERPHYSICALCONNECTION = IUnregisterPhysicalConnection*;

// Miniports.
struct IMiniport : IUnknown {
  // The descriptor stays the miniport's property: the caller doesn't free it, and it must remain
  // valid for as long as the port uses the miniport.
  virtual NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) = 0;
  // An output_length of 0 asks only for the size, which goes to result_length.
  // STATUS_NOT_IMPLEMENTED leaves the choice of format to the port's default handling, whereas
  // STATUS_NO_MATCH says that these two ranges share none.
  virtual NTSTATUS DataRangeIntersection(ULONG pin, PKSDATARANGE client_range, PKSDATARANGE our_range,
                                         ULONG output_length, PVOID format, PULONG result_length) = 0;

 protected:
  ~IMiniport() = default;
};
using PMINIPORT = IMiniport*;

struct IMiniportTopology : IMiniport {
  // Comes after the inherited methods, in slot 5: three from IUnknown, then GetDescription and
  // DataRangeIntersection. A method added to IMiniport would shift it and the WaveRT miniport's
  // Init alike.
  virtual NTSTATUS Init(PUNKNOWN adapter, PRESOURCELIST resources, PPORTTOPOLOGY port) = 0;

 protected:
  ~IMiniportTopology() = default;
};
using PMINIPORTTOPOLOGY = IMiniportTopology*;

struct IMiniportWaveRTStream : IUnknown {
  virtual NTSTATUS SetFormat(PKSDATAFORMAT format) = 0;
  // States move one step at a time through stop, acquire, pause and run, and back the same way, so
  // an implementation can tie setup and teardown to single steps.
  virtual NTSTATUS SetState(KSSTATE state) = 0;
  virtual NTSTATUS GetPosition(PKSAUDIO_POSITION position) = 0;
  // size may differ from requested, for instance to suit the hardware's alignment, and callers
  // must use the returned value. offset is where the buffer starts within the MDL's first page.
  virtual NTSTATUS AllocateAudioBuffer(ULONG requested, PMDL* mdl, ULONG* size, ULONG* offset,
                                       MEMORY_CACHING_TYPE* cache) = 0;
  // Takes back the MDL and size that AllocateAudioBuffer returned, not the size first requested.
  virtual void FreeAudioBuffer(PMDL mdl, ULONG size) = 0;
  virtual void GetHWLatency(PKSRTAUDIO_HWLATENCY latency) = 0;
  // A stream without a readable position register fails this call, and clients then fall back on
  // GetPosition.
  virtual NTSTATUS GetPositionRegister(PKSRTAUDIO_HWREGISTER reg) = 0;
  virtual NTSTATUS GetClockRegister(PKSRTAUDIO_HWREGISTER reg) = 0;

 protected:
  ~IMiniportWaveRTStream() = default;
};
using PMINIPORTWAVERTSTREAM = IMiniportWaveRTStream*;

struct IMiniportWaveRTStreamNotification : IMiniportWaveRTStream {
  // notification_count is the number of evenly spaced signals in one pass over the buffer. With 2
  // and a returned size of 3840 bytes, the events fire after each 1920 bytes. Free such a buffer
  // with FreeBufferWithNotification, not FreeAudioBuffer.
  virtual NTSTATUS AllocateBufferWithNotification(ULONG notification_count, ULONG requested, PMDL* mdl, ULONG* size,
                                                  ULONG* offset, MEMORY_CACHING_TYPE* cache) = 0;
  virtual void FreeBufferWithNotification(PMDL mdl, ULONG size) = 0;
  // The event pointer is the key for UnregisterNotificationEvent, so each registered event must be
  // unregistered with the same pointer before the event goes away.
  virtual NTSTATUS RegisterNotificationEvent(PKEVENT event) = 0;
  virtual NTSTATUS UnregisterNotificationEvent(PKEVENT event) = 0;

 protected:
  ~IMiniportWaveRTStreamNotification() = default;
};
using PMINIPORTWAVERTSTREAMNOTIFICATION = IMiniportWaveRTStreamNotification*;

// Derives from IUnknown and not from the stream interface, so a stream that offers both has two
// separate bases. QueryInterface must return the pointer of the matching base; a stream pointer
// reinterpreted as this type would call the wrong slots.
struct IMiniportWaveRTOutputStream : IUnknown {
  // eos_packet_length has meaning only when flags mark the end of the stream; otherwise the packet
  // counts as full.
  virtual NTSTATUS SetWritePacket(ULONG packet_number, ULONG flags, ULONG eos_packet_length) = 0;
  virtual NTSTATUS GetOutputStreamPresentationPosition(PKSAUDIO_PRESENTATION_POSITION position) = 0;
  virtual NTSTATUS GetPacketCount(PULONG count) = 0;

 protected:
  ~IMiniportWaveRTOutputStream() = default;
};
using PMINIPORTWAVERTOUTPUTSTREAM = IMiniportWaveRTOutputStream*;

struct IMiniportWaveRT : IMiniport {
  virtual NTSTATUS Init(PUNKNOWN adapter, PRESOURCELIST resources, PPORTWAVERT port) = 0;
  // port_stream is the stream's source of buffer memory, so a stream that keeps it must hold a
  // reference until its buffer is freed. On success the caller owns one reference to the returned
  // stream.
  virtual NTSTATUS NewStream(PMINIPORTWAVERTSTREAM* stream, PUNKNOWN outer, PPORTWAVERTSTREAM port_stream, ULONG pin,
                             BOOLEAN capture, PKSDATAFORMAT format) = 0;
  virtual NTSTATUS GetDeviceDescription(PDEVICE_DESCRIPTION description) = 0;

 protected:
  ~IMiniportWaveRT() = default;
};
using PMINIPORTWAVERT = IMiniportWaveRT*;

struct IMiniportAudioSignalProcessing : IUnknown {
  // Called with null modes to learn the count, then with an array. count is read as the array's
  // capacity and written as the number of modes, so it must be valid in both calls.
  virtual NTSTATUS GetModes(ULONG pin, GUID* modes, ULONG* count) = 0;

 protected:
  ~IMiniportAudioSignalProcessing() = default;
};

struct IDrmAudioStream : IUnknown {
  // Sets the rights the stream must enforce from then on. It can be called again on a live stream
  // when the content changes, so the latest rights replace the earlier ones.
  virtual NTSTATUS SetContentId(ULONG content_id, PCDRMRIGHTS rights) = 0;

 protected:
  ~IDrmAudioStream() = default;
};

// The framework's routines.
NTSTATUS PcNewPort(PPORT* port, REFIID class_id);
// The framework has no miniports of its own for these ports.
NTSTATUS PcNewMiniport(PMINIPORT* miniport, REFIID class_id);
// Makes the port's filter reachable under name and enables its device
// interfaces (the framework's categories for the port, with name as the
// reference string). The port must have been initialised.
NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT device, PCWSTR name, PUNKNOWN port);
// Data flows from from_pin to to_pin. Both subdevices must be registered already, since the
// connection is recorded between their filters.
NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT device, PUNKNOWN from, ULONG from_pin, PUNKNOWN to,
                                      ULONG to_pin);
// A property of a registered device interface.
NTSTATUS IoSetDeviceInterfacePropertyData(PUNICODE_STRING symbolic_link, const DEVPROPKEY* key, LCID lcid,
                                          ULONG flags, DEVPROPTYPE type, ULONG size, PVOID data);
