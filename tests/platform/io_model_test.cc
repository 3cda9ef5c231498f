// The I/O model's pieces a driver relies on: cancel-safe queues and IRP
// cancellation, the bug checks of a wrong completion, the object namespace,
// device properties and interfaces, executive resources.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/kernel/csq.h"
#include "platform/kernel/device_interfaces.h"
#include "platform/kernel/io.h"
#include "platform/kernel/status.h"
#include "tests/support/virtual_time.h"

namespace {

// A queue as a driver keeps one: a list, a spin lock, the IRPs it completed cancelled.
struct Queue {
  IO_CSQ csq;
  LIST_ENTRY list;
  KSPIN_LOCK lock;
  std::vector<PIRP> cancelled;

  // The list head points at itself and the callbacks find the Queue from the address of csq, so a
  // Queue must stay where it was built.
  Queue() {
    InitializeListHead(&list);
    KeInitializeSpinLock(&lock);
    IoCsqInitialize(
        &csq, [](PIO_CSQ q, PIRP irp) { InsertTailList(&Of(q)->list, &irp->Tail.Overlay.ListEntry); },
        [](PIO_CSQ, PIRP irp) { RemoveEntryList(&irp->Tail.Overlay.ListEntry); },
        [](PIO_CSQ q, PIRP irp, PVOID) -> PIRP {
          // Peek leaves the list as it is: a null irp starts at the head, another goes on after
          // that one. With a and c queued it gives a, then c, then null once Flink is back at the
          // head. The context is ignored, so each IRP matches.
          PLIST_ENTRY head = &Of(q)->list;
          PLIST_ENTRY next = irp ? irp->Tail.Overlay.ListEntry.Flink : head->Flink;
          return next == head ? nullptr : CONTAINING_RECORD(next, IRP, Tail.Overlay.ListEntry);
        },
        [](PIO_CSQ q, PKIRQL irql) { KeAcquireSpinLock(&Of(q)->lock, irql); },
        [](PIO_CSQ q, KIRQL irql) { KeReleaseSpinLock(&Of(q)->lock, irql); },
        [](PIO_CSQ q, PIRP irp) {
          Of(q)->cancelled.push_back(irp);
          // The status goes in before IoCompleteRequest, which passes it on and may free the IRP;
          // afterwards the pointer kept in cancelled is good for comparison alone.
          irp->IoStatus.Status = STATUS_CANCELLED;
          IoCompleteRequest(irp, 0);
        });
  }
  static Queue* Of(PIO_CSQ q) { return CONTAINING_RECORD(q, Queue, csq); }
};

// An IRP as a driver receives it: one location, owned, completing into a status block.
struct OwnedIrp {
  IO_STATUS_BLOCK iosb{};
  KEVENT done;
  PIRP irp;
  // The IRP keeps the addresses of iosb and done, so an OwnedIrp must stay in place until its IRP
  // is completed. No destructor frees the IRP: completion does, through FreeOnCompletion, and from
  // then on a test reads iosb and done, not irp.
  OwnedIrp() : irp(IoAllocateIrp(1, FALSE)) {
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    irp->UserIosb = &iosb;
    irp->UserEvent = &done;
    irp->FreeOnCompletion = TRUE;
    irp->CurrentLocation = 1;  // the driver's location is current
  }
  bool completed() { return KeReadStateEvent(&done) != 0; }
};

class IoModelTest : public VirtualTimeTest {};

// Cancelling b, the middle one, shows that the queue unlinks the right IRP and keeps the order of
// the others: a, then c, then null.
TEST_F(IoModelTest, QueuedIrpsComeOutInOrderAndACancelledOneIsCompletedByTheQueue) {
  Queue q;
  OwnedIrp a, b, c;
  for (OwnedIrp* o : {&a, &b, &c}) IoCsqInsertIrp(&q.csq, o->irp, nullptr);
  EXPECT_TRUE(IoCancelIrp(b.irp));
  EXPECT_TRUE(b.completed());
  EXPECT_EQ(STATUS_CANCELLED, b.iosb.Status);
  PIRP first = IoCsqRemoveNextIrp(&q.csq, nullptr);
  PIRP second = IoCsqRemoveNextIrp(&q.csq, nullptr);
  EXPECT_EQ(a.irp, first);
  EXPECT_EQ(c.irp, second);
  EXPECT_EQ(nullptr, IoCsqRemoveNextIrp(&q.csq, nullptr));
  EXPECT_FALSE(IoCancelIrp(first));  // taken off the queue: no cancel routine any more
  for (PIRP irp : {first, second}) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, 0);
  }
}

TEST_F(IoModelTest, AnIrpCancelledBeforeItIsQueuedIsCompletedAtOnce) {
  Queue q;
  OwnedIrp a;
  EXPECT_FALSE(IoCancelIrp(a.irp));  // nothing to call yet; the IRP is marked
  // The cancel has come and gone without a routine to call, so the insert itself must look at the
  // mark; otherwise the IRP would stay queued with nobody to complete it.
  IoCsqInsertIrp(&q.csq, a.irp, nullptr);
  EXPECT_TRUE(a.completed());
  EXPECT_EQ(STATUS_CANCELLED, a.iosb.Status);
  EXPECT_EQ(nullptr, IoCsqRemoveNextIrp(&q.csq, nullptr));
}

TEST_F(IoModelTest, RemoveByContextGivesTheIrpUnlessItIsCancelled) {
  Queue q;
  OwnedIrp a, b;
  IO_CSQ_IRP_CONTEXT ca{}, cb{};
  IoCsqInsertIrp(&q.csq, a.irp, &ca);
  IoCsqInsertIrp(&q.csq, b.irp, &cb);
  IoCancelIrp(b.irp);
  // The cancel took b off the queue and cut its tie to cb, so the caller gets null and not an IRP
  // that is already completed. A removal spends the context too, as the second try with ca shows.
  EXPECT_EQ(nullptr, IoCsqRemoveIrp(&q.csq, &cb));
  PIRP irp = IoCsqRemoveIrp(&q.csq, &ca);
  EXPECT_EQ(a.irp, irp);
  EXPECT_EQ(nullptr, IoCsqRemoveIrp(&q.csq, &ca));
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(irp, 0);
}

TEST_F(IoModelTest, InsertThatTheQueueRefusesLeavesTheIrpAlone) {
  Queue q;
  // This insert callback returns a status and links nothing. The other five are the ones the Queue
  // constructor stored, read from q.csq before the call starts to write it.
  IoCsqInitializeEx(
      &q.csq, [](PIO_CSQ, PIRP, PVOID) -> NTSTATUS { return STATUS_DEVICE_BUSY; }, q.csq.CsqRemoveIrp,
      q.csq.CsqPeekNextIrp, q.csq.CsqAcquireLock, q.csq.CsqReleaseLock, q.csq.CsqCompleteCanceledIrp);
  OwnedIrp a;
  EXPECT_EQ(STATUS_DEVICE_BUSY, IoCsqInsertIrpEx(&q.csq, a.irp, nullptr, nullptr));
  // IoSetCancelRoutine returns the routine it replaces; null shows that the refused insert left
  // none behind, so the test still owns the IRP and can complete it.
  EXPECT_EQ(nullptr, IoSetCancelRoutine(a.irp, nullptr));
  a.irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(a.irp, 0);
}

using IoModelDeathTest = IoModelTest;

// EXPECT_DEATH runs the block in a child process and matches what it prints. The insert sets the
// cancel routine, and completing the IRP without first taking it off the queue leaves it set.
TEST_F(IoModelDeathTest, CompletingAnIrpWithItsCancelRoutineSetStopsTheMachine) {
  EXPECT_DEATH(
      {
        Queue q;
        OwnedIrp a;
        IoCsqInsertIrp(&q.csq, a.irp, nullptr);
        IoCompleteRequest(a.irp, 0);
      },
      "cancel routine still set");
}

// A bare IRP is used because OwnedIrp sets FreeOnCompletion, and the second call would then get
// memory already released.
TEST_F(IoModelDeathTest, CompletingAnIrpTwiceStopsTheMachine) {
  EXPECT_DEATH(
      {
        PIRP irp = IoAllocateIrp(1, FALSE);
        irp->CurrentLocation = 1;
        IoCompleteRequest(irp, 0);
        IoCompleteRequest(irp, 0);
      },
      "completed twice");
}

TEST_F(IoModelTest, SymbolicLinksResolveToTheirDeviceWithTheRestAsFileName) {
  DRIVER_OBJECT driver{};
  UNICODE_STRING name, link, other;
  RtlInitUnicodeString(&name, u"\\Device\\ModelDev");
  RtlInitUnicodeString(&link, u"\\DosDevices\\ModelLink");
  RtlInitUnicodeString(&other, u"\\??\\ModelLink");
  PDEVICE_OBJECT device = nullptr;
  ASSERT_EQ(STATUS_SUCCESS, IoCreateDevice(&driver, 8, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device));
  PDEVICE_OBJECT again = nullptr;
  EXPECT_EQ(STATUS_OBJECT_NAME_COLLISION, IoCreateDevice(&driver, 8, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &again));
  ASSERT_EQ(STATUS_SUCCESS, IoCreateSymbolicLink(&link, &name));
  EXPECT_EQ(STATUS_OBJECT_NAME_COLLISION, IoCreateSymbolicLink(&other, &name));  // \DosDevices is \??
  platform::io::Resolved r;
  // Lookup ignores case, so modellink finds ModelLink; the path after the link becomes the
  // remainder. Success also takes a reference on the device, which dereference_device gives back
  // below.
  ASSERT_EQ(STATUS_SUCCESS, platform::io::resolve(u"\\??\\modellink\\Sub\\File", &r));
  EXPECT_EQ(device, r.device);
  EXPECT_EQ(u"\\Sub\\File", r.remainder);
  // Referenced, the device outlives its deletion until the last reference goes.
  IoDeleteDevice(device);
  EXPECT_FALSE(platform::io::name_exists(u"\\Device\\ModelDev"));
  platform::io::Resolved gone;
  EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, platform::io::resolve(u"\\??\\ModelLink", &gone));
  platform::io::dereference_device(device);
  EXPECT_EQ(STATUS_SUCCESS, IoDeleteSymbolicLink(&link));
  EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, IoDeleteSymbolicLink(&link));
}

TEST_F(IoModelTest, HardwareIdsAreAMultiStringAndATooSmallBufferSaysHowMuch) {
  DRIVER_OBJECT bus{};
  PDEVICE_OBJECT pdo = nullptr;
  ASSERT_EQ(STATUS_SUCCESS, IoCreateDevice(&bus, 0, nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &pdo));
  platform::io::set_node_info(pdo, {u"BUS\\DEV\\1", {u"BUS\\DEV", u"BUS"}, u"A device"});
  char16_t buffer[32];
  ULONG length = 0;
  ASSERT_EQ(STATUS_SUCCESS, IoGetDeviceProperty(pdo, DevicePropertyHardwareID, sizeof(buffer), buffer, &length));
  // The literal holds nulls, so its length is given: 7 + 1 for the first id, 3 + 1 for the second,
  // 1 to end the list, 13 in all. At 2 octets each that is the 26 expected below.
  EXPECT_EQ(std::u16string(u"BUS\\DEV\0BUS\0\0", 13), std::u16string(buffer, length / 2));
  EXPECT_EQ(STATUS_BUFFER_TOO_SMALL, IoGetDeviceProperty(pdo, DevicePropertyHardwareID, 4, buffer, &length));
  EXPECT_EQ(26u, length);
  // Interfaces of the node: the link names the instance and the class.
  const GUID kClass = {0x11223344, 0x5566, 0x7788, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00}};
  UNICODE_STRING link{};
  ASSERT_EQ(STATUS_SUCCESS, IoRegisterDeviceInterface(pdo, &kClass, nullptr, &link));
  EXPECT_EQ(u"\\??\\BUS#DEV#1#{11223344-5566-7788-99aa-bbccddeeff00}", platform::io::text(link));
  std::vector<platform::devif::InterfaceEvent> events;
  const int token = platform::devif::subscribe([&](const platform::devif::InterfaceEvent& e) { events.push_back(e); });
  EXPECT_EQ(STATUS_SUCCESS, IoSetDeviceInterfaceState(&link, TRUE));
  EXPECT_EQ(STATUS_SUCCESS, IoSetDeviceInterfaceState(&link, TRUE));  // no second arrival
  EXPECT_EQ(STATUS_SUCCESS, IoSetDeviceInterfaceState(&link, FALSE));
  // The callback holds a reference to the local events, so it must be gone before events is.
  platform::devif::unsubscribe(token);
  ASSERT_EQ(2u, events.size());
  EXPECT_TRUE(events[0].arrived);
  EXPECT_EQ(u"\\\\?\\BUS#DEV#1#{11223344-5566-7788-99aa-bbccddeeff00}", events[0].symbolic_link);
  EXPECT_FALSE(events[1].arrived);
  RtlFreeUnicodeString(&link);
  platform::devif::remove_device(u"BUS\\DEV\\1");
  platform::io::forget_node_info(pdo);
  IoDeleteDevice(pdo);
}

struct Holder {
  ERESOURCE* resource;
  bool exclusive;
  std::atomic<int>* order;
  int at = 0;
};

void HoldOnce(PVOID p) {
  auto* h = static_cast<Holder*>(p);
  if (h->exclusive) {
    ExAcquireResourceExclusiveLite(h->resource, TRUE);
  } else {
    ExAcquireResourceSharedLite(h->resource, TRUE);
  }
  // The rank is taken while the resource is held, so it follows the order of acquisition; 0 means
  // that the thread never got in.
  h->at = ++*h->order;
  ExReleaseResourceLite(h->resource);
  PsTerminateSystemThread(STATUS_SUCCESS);
}

TEST_F(IoModelTest, ResourceKeepsSharedHoldersOutWhileAnExclusiveOneWaits) {
  ERESOURCE r;
  ExInitializeResourceLite(&r);
  std::atomic<int> order{0};
  Holder writer{&r, true, &order}, reader{&r, false, &order};
  platform::call_on_platform_thread([&] {
    ASSERT_TRUE(ExAcquireResourceSharedLite(&r, TRUE));
    HANDLE w = nullptr, h = nullptr;
    PsCreateSystemThread(&w, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, HoldOnce, &writer);
    LARGE_INTEGER delay;
    // A negative time is relative and counts units of 100 ns: 10,000 of them make 1 ms.
    delay.QuadPart = -10'000;  // 1 ms: the writer waits by now
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    // Waiting here would hang: the writer ahead waits for this very thread to release its shared
    // hold.
    EXPECT_FALSE(ExAcquireResourceSharedLite(&r, FALSE));  // a waiting writer keeps new readers out
    PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, HoldOnce, &reader);
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    ExReleaseResourceLite(&r);
    // Both threads use Holders on the test's stack, so they must end before the test reads the
    // ranks and deletes the resource.
    ZwWaitForSingleObject(w, FALSE, nullptr);
    ZwWaitForSingleObject(h, FALSE, nullptr);
    ZwClose(w);
    ZwClose(h);
  });
  EXPECT_EQ(1, writer.at);
  EXPECT_EQ(2, reader.at);
  ExDeleteResourceLite(&r);
}

}  // namespace
