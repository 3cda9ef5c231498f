// The work-item thread of a device node: one system thread with a FIFO of
// callbacks, so all signalling work of the device runs in order at passive
// level. Queueing is allowed up to dispatch level.
#pragma once

#include <atomic>

#include "platform/kernel/io.h"
#include "platform/kernel/ke.h"

using PCVN_WORKITEM_ROUTINE = void (*)(PDEVICE_OBJECT device, PVOID data);

struct CvnWorkItemThread {
  LIST_ENTRY Queue;       // pending work items, oldest first
  KSPIN_LOCK QueueLock;
  KEVENT Stop;            // notification: ends the thread
  KEVENT Work;            // synchronization: set after each insertion
  PKTHREAD Thread;        // referenced, for the wait at stop
  ULONG PoolTag;          // tag of the work items
  PDEVICE_OBJECT Device;
};

// Where a device keeps its thread. Every queueing goes through the slot
// under its rundown protection, and the stop runs that protection down
// before it touches the thread: once the stop has begun nothing is queued,
// and no caller still holds the thread when it is freed.
struct CvnWorkItemSlot {
  std::atomic<CvnWorkItemThread*> Thread;
  EX_RUNDOWN_REF Rundown;
};

// Work item progress, for diagnosis.
constexpr UCHAR CVN_WI_QUEUED = 1;
constexpr UCHAR CVN_WI_RUNNING = 3;
constexpr UCHAR CVN_WI_RETURNED = 4;
constexpr UCHAR CVN_WI_DATA_FREED = 5;
constexpr UCHAR CVN_WI_DISCARDED = 6;
constexpr UCHAR CVN_WI_DISCARDED_DATA_FREED = 7;

struct CvnWorkItem {
  LIST_ENTRY Links;
  PCVN_WORKITEM_ROUTINE Callback;
  PDEVICE_OBJECT Device;
  PVOID Data;
  PVOID DataToFree;       // Data when it is freed after the callback
  std::atomic<UCHAR> Progress;
  BOOLEAN CallerOwned;    // the caller's memory: never freed by the thread
};

NTSTATUS CvnWiInitThread(CvnWorkItemSlot* slot, ULONG pool_tag, PDEVICE_OBJECT device);
// free_data: the data (a tracked allocation) is freed after the callback, or
// when the item is discarded at stop. STATUS_DELETE_PENDING once the stop
// has begun (the data is then not freed).
NTSTATUS CvnWiQueueInWorkItem(CvnWorkItemSlot* slot, PCVN_WORKITEM_ROUTINE callback, PDEVICE_OBJECT device,
                              PVOID data, BOOLEAN free_data);
// Queues an item whose memory the caller provides and keeps (nothing is
// allocated, so it cannot fail for want of memory). The thread does not
// touch it once its callback has returned, so the callback may release its
// owner; one discarded at stop is marked CVN_WI_DISCARDED.
NTSTATUS CvnWiQueueOwnItem(CvnWorkItemSlot* slot, CvnWorkItem* item, PCVN_WORKITEM_ROUTINE callback,
                           PDEVICE_OBJECT device, PVOID data);
// Ends the thread after the running callback and discards the rest.
void CvnWiStopThread(CvnWorkItemSlot* slot);
