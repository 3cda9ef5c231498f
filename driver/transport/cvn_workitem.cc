#include "driver/transport/cvn_workitem.h"

#include "driver/core/trace.h"
#include "driver/transport/cvn_alloc.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/status.h"

namespace {

void FreeItem(CvnWorkItemThread* thread, CvnWorkItem* item, bool ran) {
  if (item->CallerOwned) return;  // its progress is the caller's to read
  if (item->DataToFree) {
    CVN_FREE(item->DataToFree);
    item->Progress = ran ? CVN_WI_DATA_FREED : CVN_WI_DISCARDED_DATA_FREED;
  }
  CvnFreeTracked(item, thread->PoolTag);
}

// Appends the item under the slot's rundown protection: the thread cannot be
// stopped, let alone freed, while the protection is held.
NTSTATUS Insert(CvnWorkItemSlot* slot, CvnWorkItem* item) {
  CvnWorkItemThread* thread = slot->Thread.load();
  if (thread == nullptr) return STATUS_INVALID_PARAMETER;
  item->Progress = CVN_WI_QUEUED;
  ExInterlockedInsertTailList(&thread->Queue, &item->Links, &thread->QueueLock);
  KeSetEvent(&thread->Work, IO_NO_INCREMENT, FALSE);
  return STATUS_SUCCESS;
}

bool StopRequested(CvnWorkItemThread* thread) { return KeReadStateEvent(&thread->Stop) != 0; }

void CvnWiThreadRoutine(PVOID context) {
  auto* thread = static_cast<CvnWorkItemThread*>(context);
  PVOID events[2] = {&thread->Stop, &thread->Work};  // stop first: it wins when both are set
  for (;;) {
    const NTSTATUS status =
        KeWaitForMultipleObjects(2, events, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
    if (status == STATUS_WAIT_0) PsTerminateSystemThread(STATUS_SUCCESS);
    // Stop also wins between items: what is left is discarded by the stop.
    while (!StopRequested(thread)) {
      PLIST_ENTRY entry = ExInterlockedRemoveHeadList(&thread->Queue, &thread->QueueLock);
      if (entry == nullptr) break;
      auto* item = CONTAINING_RECORD(entry, CvnWorkItem, Links);
      item->Progress = CVN_WI_RUNNING;
      const bool own = item->CallerOwned;
      item->Callback(item->Device, item->Data);
      // A caller-owned item may be gone once its callback has returned.
      if (!own) {
        item->Progress = CVN_WI_RETURNED;
        FreeItem(thread, item, true);
      }
    }
  }
}

}  // namespace

NTSTATUS CvnWiInitThread(CvnWorkItemSlot* slot, ULONG pool_tag, PDEVICE_OBJECT device) {
  if (slot == nullptr) return STATUS_INVALID_PARAMETER;
  slot->Thread = nullptr;
  // A fresh slot is ready as it is, and may already be knocked on (the
  // remote's server is registered before the thread exists); only one that
  // was run down by an earlier stop is made usable again.
  if (ExIsRundownComplete(&slot->Rundown)) ExReInitializeRundownProtection(&slot->Rundown);
  auto* thread = static_cast<CvnWorkItemThread*>(CVN_ALLOC_TRACKED(sizeof(CvnWorkItemThread), pool_tag));
  if (thread == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_WORKITEM, "no memory for the work-item thread");
    return STATUS_NO_MEMORY;
  }
  thread->Device = device;
  thread->PoolTag = pool_tag;
  InitializeListHead(&thread->Queue);
  KeInitializeSpinLock(&thread->QueueLock);
  KeInitializeEvent(&thread->Stop, NotificationEvent, FALSE);
  KeInitializeEvent(&thread->Work, SynchronizationEvent, FALSE);

  HANDLE handle = nullptr;
  NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                         CvnWiThreadRoutine, thread);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_WORKITEM, "work-item thread not created: %s (0x%08X)", NtStatusName(status),
                status);
    CvnFreeTracked(thread, pool_tag);
    return status;
  }
  PVOID object = nullptr;
  status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, nullptr, KernelMode, &object, nullptr);
  if (!NT_SUCCESS(status)) {
    // The thread runs on the object: it must end before the object goes.
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_WORKITEM, "work-item thread not referenced: %s (0x%08X)", NtStatusName(status),
                status);
    KeSetEvent(&thread->Stop, IO_NO_INCREMENT, FALSE);
    ZwWaitForSingleObject(handle, FALSE, nullptr);
    ZwClose(handle);
    CvnFreeTracked(thread, pool_tag);
    return status;
  }
  ZwClose(handle);
  thread->Thread = static_cast<PKTHREAD>(object);
  slot->Thread = thread;
  return STATUS_SUCCESS;
}

NTSTATUS CvnWiQueueInWorkItem(CvnWorkItemSlot* slot, PCVN_WORKITEM_ROUTINE callback, PDEVICE_OBJECT device,
                              PVOID data, BOOLEAN free_data) {
  if (slot == nullptr) return STATUS_INVALID_PARAMETER;
  if (!ExAcquireRundownProtection(&slot->Rundown)) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_WORKITEM, "work item refused: the thread is stopping");
    return STATUS_DELETE_PENDING;
  }
  CvnWorkItemThread* thread = slot->Thread.load();
  auto* item = thread ? static_cast<CvnWorkItem*>(CVN_ALLOC_TRACKED(sizeof(CvnWorkItem), thread->PoolTag)) : nullptr;
  NTSTATUS status = thread ? STATUS_NO_MEMORY : STATUS_INVALID_PARAMETER;
  if (item != nullptr) {
    item->Callback = callback;
    item->Device = device;
    item->Data = data;
    item->DataToFree = free_data ? data : nullptr;
    item->CallerOwned = FALSE;
    status = Insert(slot, item);
  } else if (thread != nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_WORKITEM, "no memory for a work item");
  }
  ExReleaseRundownProtection(&slot->Rundown);
  return status;
}

NTSTATUS CvnWiQueueOwnItem(CvnWorkItemSlot* slot, CvnWorkItem* item, PCVN_WORKITEM_ROUTINE callback,
                           PDEVICE_OBJECT device, PVOID data) {
  if (slot == nullptr || item == nullptr) return STATUS_INVALID_PARAMETER;
  if (!ExAcquireRundownProtection(&slot->Rundown)) return STATUS_DELETE_PENDING;
  item->Callback = callback;
  item->Device = device;
  item->Data = data;
  item->DataToFree = nullptr;
  item->CallerOwned = TRUE;
  const NTSTATUS status = Insert(slot, item);
  ExReleaseRundownProtection(&slot->Rundown);
  return status;
}

void CvnWiStopThread(CvnWorkItemSlot* slot) {
  if (slot == nullptr || slot->Thread.load() == nullptr) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_WORKITEM, "stop without a work-item thread");
    return;
  }
  // No one queues from here on, and whoever is queueing is out before the
  // thread is touched.
  ExWaitForRundownProtectionRelease(&slot->Rundown);
  CvnWorkItemThread* thread = slot->Thread.exchange(nullptr);
  if (thread == nullptr) return;
  KeSetEvent(&thread->Stop, IO_NO_INCREMENT, FALSE);
  KeWaitForSingleObject(thread->Thread, Executive, KernelMode, FALSE, nullptr);
  ObDereferenceObject(thread->Thread);
  while (PLIST_ENTRY entry = ExInterlockedRemoveHeadList(&thread->Queue, &thread->QueueLock)) {
    auto* item = CONTAINING_RECORD(entry, CvnWorkItem, Links);
    item->Progress = CVN_WI_DISCARDED;
    FreeItem(thread, item, false);
  }
  CvnFreeTracked(thread, thread->PoolTag);
}
