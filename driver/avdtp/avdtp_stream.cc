// The driver-wide list of AVDTP contexts and the life of one context: found
// or created when a role device starts, shared by the remote's two role
// devices, freed when the last one leaves.
#include "driver/avdtp/avdtp_stream.h"

#include <atomic>
#include <cstring>

#include "driver/avdtp/avdtp_sep.h"
#include "driver/core/a2dp_device.h"
#include "driver/core/a2dp_endpoint.h"
#include "driver/core/a2dp_reports.h"
#include "driver/core/trace.h"
#include "driver/transport/cvn_workitem.h"
#include "driver/transport/cvn_alloc.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/status.h"

namespace {

struct AvdtpContextList {
  LIST_ENTRY Head;
  LONG volatile Count;
  KSPIN_LOCK Lock;
};

std::atomic<AvdtpContextList*> g_AvdtpContexts{nullptr};

void PutRole(AvdtpContext* context, PDEVICE_OBJECT device, A2dpContext* a2dp, BOOLEAN sink_role) {
  if (sink_role) {
    context->SinkDevice = device;
    context->SinkA2dp = a2dp;
  } else {
    context->SourceDevice = device;
    context->SourceA2dp = a2dp;
  }
}

bool OtherRolePresent(const AvdtpContext* context, BOOLEAN sink_role) {
  return sink_role ? context->SourceA2dp != nullptr : context->SinkA2dp != nullptr;
}

void Unlink(AvdtpContext* context) {
  AvdtpContextList* list = g_AvdtpContexts.load();
  if (list == nullptr) return;
  KIRQL irql;
  KeAcquireSpinLock(&list->Lock, &irql);
  if (context->Listed) {
    RemoveEntryList(&context->ListEntry);
    InterlockedDecrement(&list->Count);
    context->Listed = FALSE;
  }
  KeReleaseSpinLock(&list->Lock, irql);
}

void WaitTransfersIdle(AvdtpContext* context) {
  if (context->L2cap != nullptr && context->L2cap->ProfileInterface != nullptr) {
    KeWaitForSingleObject(&context->L2cap->Idle, Executive, KernelMode, FALSE, nullptr);
  }
}

void CloseBoth(PDEVICE_OBJECT device, AvdtpContext* context) {
  if (context->Media && context->Media->ChannelHandle) BthCloseChannel(device, context->Media);
  if (context->Signalling && context->Signalling->ChannelHandle) BthCloseChannel(device, context->Signalling);
}

// Without channels no stream is configured, open or streaming: every local
// SEP still in one of those states (or closing, aborting) goes to idle, as
// every other local close leaves it.
void IdleLocalSeps(AvdtpContext* context) {
  for (UCHAR i = 0; i < context->LocalSepCount; ++i) {
    AvdtpLocalSep* sep = &context->LocalSeps[i];
    if (sep->StreamState > AVDTP_STATE_IDLE) AvdtpSetStreamState(context, sep, AVDTP_STATE_IDLE);
  }
}

// The role device's slots are cleared. A receive completion reads them under
// the transfer records' spin lock: taking that lock once after the clear
// waits out any completion that still holds the old device.
void ClearRole(AvdtpContext* context, BOOLEAN sink_role) {
  PutRole(context, nullptr, nullptr, sink_role);
  if (context->L2cap != nullptr && context->L2cap->ProfileInterface != nullptr) {
    KIRQL irql;
    KeAcquireSpinLock(&context->L2cap->RecordLock, &irql);
    KeReleaseSpinLock(&context->L2cap->RecordLock, irql);
  }
}

// The BRB device leaves while the other role stays: the channels close, the
// requests in flight on the leaving device are waited for, and the server
// registration, the records and the timers move to the other. Nothing of the
// context runs meanwhile: the leaving device's thread, which ran all its
// signalling, is stopped, and the other's thread takes over only once the
// server is registered through it.
void MoveBrbDevice(AvdtpContext* context, PDEVICE_OBJECT device, BOOLEAN sink_role, PDEVICE_OBJECT other) {
  if (PDEVICE_OBJECT source = context->SourceDevice) EndpointStreamClosed(source);
  if (A2dpContext* source = context->SourceA2dp) AvdtpSetRoleState(source, A2DP_STATE_IDLE);
  CloseBoth(device, context);
  const bool transport = context->L2cap != nullptr && context->L2cap->ProfileInterface != nullptr;
  if (transport) WaitTransfersIdle(context);
  IdleLocalSeps(context);
  if (transport) BthUnregisterServer(device, context->L2cap, AVDTP_PSM);
  ClearRole(context, sink_role);
  BthRunDownRequests(device);  // an open or a send of another thread may still be on its way through it
  context->BrbDevice = other;
  context->Signalling->Owner = other;
  context->Media->Owner = other;
  AvdtpTimersRetarget(context, other);
  if (transport && !NT_SUCCESS(BthRegisterServer(other, context->L2cap, context->Signalling, AVDTP_PSM))) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_AVDTP, "server not moved: the remote cannot connect until the PC does");
  }
}

// What the detach does to the context; true when the context was freed.
// Runs on the signalling thread, or while no signalling thread runs.
bool DetachFromContext(PDEVICE_OBJECT device, BOOLEAN sink_role, AvdtpContext* context) {
  A2dpOnConnectResult(context->BrbDevice, FALSE);
  AvdtpCancelTimer(&context->DiscoverTimer);
  AvdtpCancelTimer(&context->IdleSuspendTimer);
  AvdtpCancelTimer(&context->ResponseTimer);
  AvdtpSetStreamState(context, AvdtpFindLocalSep(context, sink_role ? AVDTP_SEID_SINK : AVDTP_SEID_SOURCE),
                      AVDTP_STATE_DETACHED);
  if (!OtherRolePresent(context, sink_role)) {
    Unlink(context);
    AvdtpContextFree(context);
    return true;
  }
  PDEVICE_OBJECT other = sink_role ? context->SourceDevice : context->SinkDevice;
  if (device == context->BrbDevice) {
    MoveBrbDevice(context, device, sink_role, other);
    return false;
  }
  if (device == AvdtpGetCurrentStreamDevice(context)) {
    CloseBoth(context->BrbDevice, context);
    WaitTransfersIdle(context);
    IdleLocalSeps(context);
  }
  ClearRole(context, sink_role);
  return false;
}

struct DetachWork {
  CvnWorkItem Item;
  BOOLEAN SinkRole;
  AvdtpContext* Context;
  KEVENT Done;
};

void DetachWorker(PDEVICE_OBJECT device, PVOID data) {
  auto* work = static_cast<DetachWork*>(data);
  DetachFromContext(device, work->SinkRole, work->Context);
  KeSetEvent(&work->Done, IO_NO_INCREMENT, FALSE);
}

// Undoes a failed AvdtpInit for a device that attached: the last one out frees.
NTSTATUS LeaveFailed(AvdtpContext* context, BOOLEAN sink_role, NTSTATUS status) {
  TraceEvents(TRACE_LEVEL_ERROR, TRACE_AVDTP, "context initialisation failed: %s (0x%08X)", NtStatusName(status),
              status);
  AvdtpContextList* list = g_AvdtpContexts.load();
  bool last = true;
  KIRQL irql;
  KeAcquireSpinLock(&list->Lock, &irql);
  if (context->Listed) {
    RemoveEntryList(&context->ListEntry);
    InterlockedDecrement(&list->Count);
    context->Listed = FALSE;
  }
  PutRole(context, nullptr, nullptr, sink_role);
  last = !OtherRolePresent(context, sink_role);
  KeReleaseSpinLock(&list->Lock, irql);
  if (last) {
    AvdtpContextFree(context);
  } else {
    KeSetEvent(&context->InitDone, IO_NO_INCREMENT, FALSE);  // the device waiting frees it
  }
  return status;
}

void FreeInitParts(AvdtpContext* context) {
  AvdtpTimersFree(context);
  if (context->L2cap) CVN_FREE(context->L2cap);
  context->L2cap = nullptr;
  AvdtpLocalSepFree(context);
  if (context->Pending) CVN_FREE(context->Pending);
  context->Pending = nullptr;
  BthConnectionFree(&context->Media);
  BthConnectionFree(&context->Signalling);
}

PVOID AllocZero(SIZE_T size) {
  PVOID block = CVN_ALLOC(size);
  if (block != nullptr) std::memset(block, 0, size);
  return block;
}

}  // namespace

NTSTATUS AvdtpQueueCheckAndInit() {
  if (g_AvdtpContexts.load() != nullptr) return STATUS_SUCCESS;
  auto* list = static_cast<AvdtpContextList*>(AllocZero(sizeof(AvdtpContextList)));
  if (list == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_AVDTP, "no memory for the context list");
    return STATUS_NO_MEMORY;
  }
  InitializeListHead(&list->Head);
  KeInitializeSpinLock(&list->Lock);
  g_AvdtpContexts.store(list);
  return STATUS_SUCCESS;
}

void AvdtpQueueRelease() {
  AvdtpContextList* list = g_AvdtpContexts.exchange(nullptr);
  if (list == nullptr) return;
  if (list->Count != 0) TraceEvents(TRACE_LEVEL_ERROR, TRACE_AVDTP, "%d contexts still listed", list->Count);
  CVN_FREE(list);
}

LONG AvdtpQueueCount() {
  AvdtpContextList* list = g_AvdtpContexts.load();
  return list ? __atomic_load_n(&list->Count, __ATOMIC_ACQUIRE) : 0;
}

AvdtpContext* AvdtpGetDeviceContext(PDEVICE_OBJECT device) {
  if (device == nullptr || device->DeviceExtension == nullptr) return nullptr;
  A2dpContext* a2dp = A2dpGetDeviceContext(device)->A2dpContext;
  return a2dp ? a2dp->Signalling : nullptr;
}

NTSTATUS AvdtpInitEx(PDEVICE_OBJECT device, BTH_ADDR address, A2dpContext* a2dp, BOOLEAN sink_role,
                     AvdtpContext** out) {
  *out = nullptr;
  AvdtpContextList* list = g_AvdtpContexts.load();
  if (list == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_AVDTP, "no context list");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  KIRQL irql;
  KeAcquireSpinLock(&list->Lock, &irql);
  AvdtpContext* context = nullptr;
  for (PLIST_ENTRY entry = list->Head.Flink; entry != &list->Head; entry = entry->Flink) {
    auto* candidate = CONTAINING_RECORD(entry, AvdtpContext, ListEntry);
    if (candidate->RemoteAddress == address && !candidate->Removed.load()) {
      context = candidate;
      break;
    }
  }
  if (context != nullptr) {
    PutRole(context, device, a2dp, sink_role);
    KeReleaseSpinLock(&list->Lock, irql);
    KeWaitForSingleObject(&context->InitDone, Executive, KernelMode, FALSE, nullptr);
    if (!NT_SUCCESS(context->InitStatus)) return LeaveFailed(context, sink_role, context->InitStatus);
    *out = context;
    return STATUS_SUCCESS;
  }
  context = static_cast<AvdtpContext*>(AllocZero(sizeof(AvdtpContext)));
  if (context == nullptr) {
    KeReleaseSpinLock(&list->Lock, irql);
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_AVDTP, "no memory for a context");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  context->BrbDevice = device;
  context->RemoteAddress = address;
  InsertHeadList(&list->Head, &context->ListEntry);
  InterlockedIncrement(&list->Count);
  context->Listed = TRUE;
  PutRole(context, device, a2dp, sink_role);
  KeInitializeEvent(&context->InitDone, NotificationEvent, FALSE);
  KeInitializeEvent(&context->Guard, SynchronizationEvent, TRUE);
  KeReleaseSpinLock(&list->Lock, irql);

  const NTSTATUS status = AvdtpInit(device, context);
  context->InitStatus = status;
  if (!NT_SUCCESS(status)) return LeaveFailed(context, sink_role, status);
  KeSetEvent(&context->InitDone, IO_NO_INCREMENT, FALSE);
  *out = context;
  return STATUS_SUCCESS;
}

NTSTATUS AvdtpInit(PDEVICE_OBJECT device, AvdtpContext* context) {
  context->RenderActive = 0;
  context->SuspendRequested = 0;
  context->Removed = 0;
  bool allocated = NT_SUCCESS(BthConnectionAlloc(device, &context->Signalling)) &&
                   NT_SUCCESS(BthConnectionAlloc(device, &context->Media));
  if (allocated) {
    context->Pending = static_cast<AvdtpPendingRequest*>(AllocZero(sizeof(AvdtpPendingRequest)));
    allocated = context->Pending != nullptr && NT_SUCCESS(AvdtpLocalSepInit(context));
  }
  if (allocated) {
    context->L2cap = static_cast<BthBasicContext*>(AllocZero(sizeof(BthBasicContext)));
    allocated = context->L2cap != nullptr && NT_SUCCESS(AvdtpTimersAlloc(device, context));
  }
  if (!allocated) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_AVDTP, "no memory for the context's records");
    FreeInitParts(context);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  context->Signalling->Basic = context->L2cap;
  context->Media->Basic = context->L2cap;
  const NTSTATUS status = BthBasicContextInit(device, AVDTP_PSM, context->Signalling, context->L2cap);
  if (NT_SUCCESS(status)) context->LocalSepCount = AVDTP_LOCAL_SEP_COUNT;
  return status;
}

void AvdtpDetach(PDEVICE_OBJECT device, BOOLEAN sink_role, AvdtpContext** slot) {
  CvnWorkItemSlot* own_thread = &A2dpGetDeviceContext(device)->WorkThread;
  AvdtpContext* context = slot ? *slot : nullptr;
  if (context == nullptr) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_AVDTP, "detach without a context");
    if (own_thread->Thread.load()) CvnWiStopThread(own_thread);
    return;
  }
  // The guard covers the stop of the device's own thread too: the other
  // role's detach may be waiting for this thread to run it.
  KeWaitForSingleObject(&context->Guard, Executive, KernelMode, FALSE, nullptr);
  if (own_thread->Thread.load()) CvnWiStopThread(own_thread);
  bool freed = false;
  PDEVICE_OBJECT brb = context->BrbDevice;
  DetachWork work{};
  bool ran = false;
  if (brb != device && brb != nullptr) {
    // The other role's device runs the signalling: detach in order with it.
    work.SinkRole = sink_role;
    work.Context = context;
    KeInitializeEvent(&work.Done, NotificationEvent, FALSE);
    if (NT_SUCCESS(CvnWiQueueOwnItem(&A2dpGetDeviceContext(brb)->WorkThread, &work.Item, DetachWorker, device,
                                     &work))) {
      KeWaitForSingleObject(&work.Done, Executive, KernelMode, FALSE, nullptr);
      ran = true;
    }
  }
  if (!ran) freed = DetachFromContext(device, sink_role, context);
  if (!freed) KeSetEvent(&context->Guard, IO_NO_INCREMENT, FALSE);
  *slot = nullptr;
}

NTSTATUS AvdtpQueueWork(AvdtpContext* context, PCVN_WORKITEM_ROUTINE routine, PDEVICE_OBJECT device, PVOID data,
                        BOOLEAN free_data) {
  PDEVICE_OBJECT brb = context ? context->BrbDevice.load() : nullptr;
  if (brb == nullptr) return STATUS_INVALID_PARAMETER;
  return CvnWiQueueInWorkItem(&A2dpGetDeviceContext(brb)->WorkThread, routine, device, data, free_data);
}

void AvdtpMarkRemoved(PDEVICE_OBJECT device) {
  AvdtpContext* context = AvdtpGetDeviceContext(device);
  if (context == nullptr) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_AVDTP, "removed device has no context");
    return;
  }
  context->Removed = 1;
}

void AvdtpContextFree(AvdtpContext* context) {
  AvdtpTimersFree(context);
  if (context->BrbDevice) CloseBoth(context->BrbDevice, context);
  // The reconnect thread hands its reference over as it ends; whoever takes
  // it out of the slot dereferences it.
  if (PKTHREAD worker = __atomic_exchange_n(&context->ResumeWorker, nullptr, __ATOMIC_ACQ_REL)) {
    KeWaitForSingleObject(worker, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(worker);
  }
  if (context->Pending != nullptr) {
    if (context->Pending->Parameters) CVN_FREE(context->Pending->Parameters);
    CVN_FREE(context->Pending);
    context->Pending = nullptr;
  }
  AvdtpLocalSepFree(context);
  AvdtpFreeRemoteSeps(context);
  if (context->L2cap != nullptr) {
    // The release waits until the stack has given every transfer back; only
    // then do the records go.
    for (BthConnection* record : {context->Media, context->Signalling}) {
      if (record && record->ChannelHandle == nullptr) BthReleaseReserve(context->L2cap, &record->Close);
    }
    BthBasicContextRelease(context->BrbDevice, &context->L2cap);
  }
  BthConnectionFree(&context->Media);
  BthConnectionFree(&context->Signalling);
  CVN_FREE(context);
}
