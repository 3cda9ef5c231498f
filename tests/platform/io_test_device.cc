/*
 * Simulates a driver with one device whose requests are logged and then either completed at once
 * or parked in a cancel-safe queue. Create points the driver's whole dispatch table at Dispatch,
 * which ends in Finish or Hold. A parked IRP leaves the queue through CompleteOldest, a cancel or
 * Destroy, and each of these completes it through Finish. The state is one static object with two
 * locks: a mutex for the log and a spin lock for the queue. Create must run before requests
 * arrive, and Destroy ends the round.
 */
#include "tests/platform/io_test_device.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

#include "platform/kernel/csq.h"
#include "platform/kernel/io.h"
#include "platform/kernel/status.h"

namespace io_test_device {
namespace {

// lock guards calls alone; held is guarded by held_lock, which the queue takes through its
// callbacks.
struct State {
  std::mutex lock;
  DRIVER_OBJECT driver{};
  PDEVICE_OBJECT device = nullptr;
  std::vector<std::string> calls;
  IO_CSQ csq;
  LIST_ENTRY held;
  KSPIN_LOCK held_lock;
};

State& S() {
  static State s;
  return s;
}

void Record(std::string what) {
  std::lock_guard<std::mutex> guard(S().lock);
  S().calls.push_back(std::move(what));
}

NTSTATUS Finish(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  // The IRP may be freed by this call, so the status returned comes from the parameter and not
  // from the IRP.
  IoCompleteRequest(irp, 0);
  return status;
}

NTSTATUS Hold(PIRP irp) {
  // The insert also marks the IRP pending, which must go with STATUS_PENDING. A cancel may
  // complete it before this returns, so it is not touched again.
  IoCsqInsertIrp(&S().csq, irp, nullptr);
  return STATUS_PENDING;
}

NTSTATUS Dispatch(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  switch (s->MajorFunction) {
    case IRP_MJ_CREATE: {
      const std::u16string name = platform::io::text(s->FileObject->FileName);
      Record("create " + std::string(name.begin(), name.end()));
      return Finish(irp, name == u"\\Refuse" ? STATUS_ACCESS_DENIED : STATUS_SUCCESS, 0);
    }
    case IRP_MJ_CLEANUP:
      Record("cleanup");
      return Finish(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_CLOSE:
      Record("close");
      return Finish(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_READ:
      Record("read " + std::to_string(s->Parameters.Read.Length));
      return Hold(irp);
    case IRP_MJ_DEVICE_CONTROL: {
      const auto& p = s->Parameters.DeviceIoControl;
      char text[32];
      std::snprintf(text, sizeof(text), "ioctl %X", p.IoControlCode);
      Record(text);
      auto* buffer = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
      switch (p.IoControlCode) {
        case kEcho: {
          // Input and output share the system buffer, so the input is copied before it is
          // overwritten. Input 1 2 3 with room for 2 gives n = 2 and the output 3 2.
          std::vector<uint8_t> in(buffer, buffer + p.InputBufferLength);
          const ULONG n = p.OutputBufferLength < in.size() ? p.OutputBufferLength : static_cast<ULONG>(in.size());
          for (ULONG i = 0; i < n; ++i) buffer[i] = in[in.size() - 1 - i];
          return Finish(irp, STATUS_SUCCESS, n);
        }
        case kHold:
          return Hold(irp);
        case kOverflow:
          std::memset(buffer, 0xAB, p.OutputBufferLength);
          // This is a warning status, so the output still reaches the caller, unlike with the
          // error below.
          return Finish(irp, STATUS_BUFFER_OVERFLOW, p.OutputBufferLength);
        case kTooSmall:
          return Finish(irp, STATUS_BUFFER_TOO_SMALL, 0);
        default:
          return Finish(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
      }
    }
    default:
      return Finish(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

}  // namespace

void Create() {
  State& s = S();
  for (auto& f : s.driver.MajorFunction) f = Dispatch;
  InitializeListHead(&s.held);
  KeInitializeSpinLock(&s.held_lock);
  IoCsqInitialize(
      &s.csq, [](PIO_CSQ, PIRP irp) { InsertTailList(&S().held, &irp->Tail.Overlay.ListEntry); },
      [](PIO_CSQ, PIRP irp) { RemoveEntryList(&irp->Tail.Overlay.ListEntry); },
      [](PIO_CSQ, PIRP irp, PVOID) -> PIRP {
        PLIST_ENTRY next = irp ? irp->Tail.Overlay.ListEntry.Flink : S().held.Flink;
        return next == &S().held ? nullptr : CONTAINING_RECORD(next, IRP, Tail.Overlay.ListEntry);
      },
      [](PIO_CSQ, PKIRQL irql) { KeAcquireSpinLock(&S().held_lock, irql); },
      [](PIO_CSQ, KIRQL irql) { KeReleaseSpinLock(&S().held_lock, irql); },
      [](PIO_CSQ, PIRP irp) {
        Record("cancelled");
        Finish(irp, STATUS_CANCELLED, 0);
      });
  UNICODE_STRING name, link;
  RtlInitUnicodeString(&name, u"\\Device\\IoTestDev");
  RtlInitUnicodeString(&link, u"\\DosDevices\\IoTestDev");
  IoCreateDevice(&s.driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &s.device);
  // Reads then go through SystemBuffer too, where CompleteOldest puts its data.
  s.device->Flags |= DO_BUFFERED_IO;
  s.device->Flags &= ~DO_DEVICE_INITIALIZING;
  IoCreateSymbolicLink(&link, &name);
  // The state outlives a test, so calls left from an earlier round are dropped here.
  TakeCalls();
}

// Requests still held are completed before the device goes. They go straight to Finish, so no
// "cancelled" is logged for them.
void Destroy() {
  while (PIRP irp = IoCsqRemoveNextIrp(&S().csq, nullptr)) Finish(irp, STATUS_CANCELLED, 0);
  UNICODE_STRING link;
  RtlInitUnicodeString(&link, u"\\DosDevices\\IoTestDev");
  IoDeleteSymbolicLink(&link);
  IoDeleteDevice(S().device);
  S().device = nullptr;
}

std::vector<std::string> TakeCalls() {
  std::lock_guard<std::mutex> guard(S().lock);
  auto out = std::move(S().calls);
  S().calls.clear();
  return out;
}

size_t Held() {
  KIRQL irql;
  KeAcquireSpinLock(&S().held_lock, &irql);
  size_t n = 0;
  for (PLIST_ENTRY e = S().held.Flink; e != &S().held; e = e->Flink) ++n;
  KeReleaseSpinLock(&S().held_lock, irql);
  return n;
}

// Inserts go to the tail and removal starts at the head, hence the oldest. The data must fit the
// request's buffer; with an empty queue nothing happens.
void CompleteOldest(int32_t status, const std::vector<uint8_t>& data) {
  PIRP irp = IoCsqRemoveNextIrp(&S().csq, nullptr);
  if (irp == nullptr) return;
  if (!data.empty()) std::memcpy(irp->AssociatedIrp.SystemBuffer, data.data(), data.size());
  Finish(irp, status, data.size());
}

}  // namespace io_test_device
