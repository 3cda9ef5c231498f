// L2CAP channels over Bluetooth request blocks: the per-remote transport
// context, channel records, server registration, sends, the receive chain and
// the records of transfers in flight.
#pragma once

#include <atomic>

#include "platform/bth/bthddi.h"
#include "platform/kernel/io.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/ntdef.h"

struct BthBasicContext;

// The completion context of a synchronous request: the waiter's event and
// the request's final status.
struct BthSyncCompletion {
  PKEVENT Event;
  NTSTATUS Status;
};

// What one synchronous request needs, set aside before the state that will
// need it exists, so the request never fails for want of memory: the close
// of an open channel, the unregistration of a registered server.
struct BthRequestReserve {
  PBRB Brb;
  PIRP Irp;
  BthSyncCompletion* Completion;
};

constexpr ULONG BTH_BUFFER_TAG = PoolTag("Asyc");      // send and receive lookaside buffers
constexpr ULONG BTH_COMPLETION_TAG = PoolTag("IoCr");  // completion contexts of synchronous requests
constexpr SIZE_T BTH_BUFFER_SIZE = 1024;               // one lookaside entry holds any packet we accept
constexpr USHORT BTH_DEFAULT_MTU = 672;                // L2CAP's default, offered without EDR 3 Mb/s
constexpr USHORT BTH_EDR3_MTU = 1021;                  // fills a 3-DH5 packet
constexpr ULONG BTH_RECEIVES_OUTSTANDING = 10;         // matches IncomingQueueDepth

// One L2CAP channel of a remote device (signalling or media). Fields read by
// completions and indications on other threads are atomics.
struct BthConnection {
  std::atomic<PDEVICE_OBJECT> Owner;                // the BRB device
  std::atomic<USHORT> OutMtu;                       // what the remote accepts from us; 0 when closed
  std::atomic<USHORT> InMtu;                        // what we accept from the remote; 0 when closed
  std::atomic<BOOLEAN> Busy;                        // open, accept or close in progress
  std::atomic<L2CAP_CHANNEL_HANDLE> ChannelHandle;  // null when closed
  BTH_ADDR RemoteAddress;
  INDICATION_PARAMETERS IndicationData;  // last remote connect or disconnect
  NPAGED_LOOKASIDE_LIST SendBuffers;
  NPAGED_LOOKASIDE_LIST ReceiveBuffers;
  BthBasicContext* Basic;  // the remote's transport context, once it exists
  BthRequestReserve Close;  // held while the channel is open (or being opened)
};

// One asynchronous transfer in flight.
struct MemoryRecord {
  LIST_ENTRY Links;
  PIRP Irp;
  PBRB Brb;
  PVOID Buffer;
  PNPAGED_LOOKASIDE_LIST Lookaside;  // where Buffer returns
  BthBasicContext* Basic;            // whose list holds the record
  PDEVICE_OBJECT Device;             // whose remove lock the transfer holds
  PVOID Context;                     // the completion's own context
};

// The transport of one remote device.
struct BthBasicContext {
  PDEVICE_OBJECT Device;  // the device that registered the server
  BTH_DEVICE_INFO* DeviceInfo;
  USHORT ServerPsm;                  // 0 when no server
  std::atomic<USHORT> PreferredMtu;  // offered on channels opened or accepted
  L2CAP_SERVER_HANDLE ServerHandle;
  BTH_PROFILE_DRIVER_INTERFACE* ProfileInterface;
  std::atomic<UCHAR> Closing;  // stops the re-arming of receives
  LIST_ENTRY Records;          // MemoryRecord, guarded by RecordLock
  LONG RecordCount;
  KSPIN_LOCK RecordLock;
  KEVENT Idle;  // signalled while RecordCount is 0
  BthRequestReserve Unregister;  // held while the server is registered
};

// Channel records. A record is freed only once the stack has given back
// every transfer of its channel.
NTSTATUS BthConnectionAlloc(PDEVICE_OBJECT device, BthConnection** record);
void BthConnectionFree(BthConnection** record);

// Queries the profile interface, reads the local address and the remote's
// device information and registers the server for psm. On failure the
// context holds no buffer and no registration.
NTSTATUS BthBasicContextInit(PDEVICE_OBJECT device, USHORT psm, BthConnection* signalling, BthBasicContext* context);
// Waits for every transfer in flight, unregisters the server, waits for the
// device's other remove-lock holders and frees the context.
void BthBasicContextRelease(PDEVICE_OBJECT device, BthBasicContext** slot);

// The device is leaving: waits for every request in flight on it and refuses
// new ones (its remove lock's acquire and release-and-wait). Once it has run,
// nothing can be sent through the device; a second call does nothing.
void BthRunDownRequests(PDEVICE_OBJECT device);

NTSTATUS BthRegisterServer(PDEVICE_OBJECT device, BthBasicContext* context, BthConnection* signalling, USHORT psm);
NTSTATUS BthUnregisterServer(PDEVICE_OBJECT device, BthBasicContext* context, USHORT psm);

// 0 without doing anything when the record is busy or already open.
NTSTATUS BthOpenChannel(PDEVICE_OBJECT device, USHORT psm, BOOLEAN flush_timeout, BthConnection* record);
// Uses the record's reserve, so it never fails for want of memory. A close
// the device's remove lock refuses is not sent: the record stays open for a
// later close through a device that is not leaving.
void BthCloseChannel(PDEVICE_OBJECT device, BthConnection* record);

// Sends one packet on an open channel. Asynchronous sends copy the data
// before returning and report the submission status.
NTSTATUS BthSend(PDEVICE_OBJECT device, BthConnection* connection, const void* data, ULONG length, BOOLEAN synchronous);
// Keeps BTH_RECEIVES_OUTSTANDING receives queued; the result of the last submission.
NTSTATUS BthStartReceiving(PDEVICE_OBJECT device, BthConnection* record);

NTSTATUS BthQueryAclMode(PDEVICE_OBJECT device, BthBasicContext* context, BTH_LINK_MODE* mode);
NTSTATUS BthEnterActiveMode(PDEVICE_OBJECT device, BthBasicContext* context);

// Registered with the server and with every channel; context is the record.
void BthIndicationCallback(PVOID context, INDICATION_CODE indication, PINDICATION_PARAMETERS parameters);

// Building blocks of the requests.
PBRB BthAllocateBrb(BthBasicContext* context, BRB_TYPE type);
void BthFreeBrb(BthBasicContext* context, PBRB brb);
// An IRP for the device's stack, status preset to not supported, its next
// location a submit-BRB request for brb.
PIRP BthBuildBrbIrp(PDEVICE_OBJECT device, PBRB brb);
void BthPrepareBrbIrp(PIRP irp, PBRB brb);
// Sends the IRP to the device node under the device's remove lock and waits;
// the final status. The IRP is still the caller's afterwards. Not sent when
// the device has no remove lock (STATUS_UNSUCCESSFUL) or is being removed
// (STATUS_DELETE_PENDING). completion: the caller's completion context, or
// null to allocate one.
NTSTATUS BthSyncSubmit(PDEVICE_OBJECT device, PIRP irp, PBRB brb, PKEVENT event,
                       BthSyncCompletion* completion = nullptr);
// Submits brb synchronously with an IRP of its own; the caller keeps the BRB.
NTSTATUS BthSubmitBrbSync(PDEVICE_OBJECT device, PBRB brb);

// Reserves: allocated all together or not at all (STATUS_INSUFFICIENT_RESOURCES).
NTSTATUS BthReserveRequest(PDEVICE_OBJECT device, BthBasicContext* context, BRB_TYPE type,
                           BthRequestReserve* reserve);
void BthReleaseReserve(BthBasicContext* context, BthRequestReserve* reserve);
// Sends the reserved request synchronously. The reserve is used up unless the
// device's remove lock refused the request (STATUS_DELETE_PENDING), in which
// case it is kept for another attempt.
NTSTATUS BthSubmitReserved(PDEVICE_OBJECT device, BthBasicContext* context, BthRequestReserve* reserve);

// Channel configuration of an open or an accept: MTU ranges with the
// context's preferred MTU, the flush-timeout range when asked, indications.
void BthFillChannelConfig(struct BRB_L2CA_OPEN_CHANNEL* brb, BthBasicContext* context, BOOLEAN flush_timeout);
// Stores an accepted channel in the record and starts receiving on it.
NTSTATUS BthTakeAcceptedChannel(PDEVICE_OBJECT device, BthConnection* record, const struct BRB_L2CA_OPEN_CHANNEL& brb);

// Records and sends an asynchronous transfer; the completion routine gets the
// record as its context and must remove it. On failure the BRB, the IRP and
// the buffer are released.
NTSTATUS MemoryRecordAdd(BthBasicContext* context, PDEVICE_OBJECT device, PIRP irp, PBRB brb, PVOID buffer,
                         PNPAGED_LOOKASIDE_LIST lookaside, PIO_COMPLETION_ROUTINE completion, PVOID completion_context);
// Unlinks the record of irp and releases what it holds; signals idle at 0.
void MemoryRecordRemove(BthBasicContext* context, PIRP irp);
