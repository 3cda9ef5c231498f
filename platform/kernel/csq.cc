/*
 * Keeps removal and cancellation from both taking the same queued IRP. The driver's callbacks keep
 * the queue and its lock; the routines here keep DriverContext[3] of a queued IRP, which leads the
 * cancel routine back to its queue. Whoever swaps the cancel routine out owns the IRP: a remover
 * that gets null from IoSetCancelRoutine leaves it to CsqCancel. The queue changes under its lock,
 * but canceled IRPs are completed after the lock is released. A queue must be initialized before
 * its other calls.
 */
#include "platform/kernel/csq.h"

#include "platform/kernel/status.h"

namespace {

constexpr ULONG IO_TYPE_CSQ_IRP_CONTEXT = 1;
constexpr ULONG IO_TYPE_CSQ = 2;
constexpr ULONG IO_TYPE_CSQ_EX = 3;

// DriverContext[3] of a queued IRP: its IO_CSQ_IRP_CONTEXT or its IO_CSQ,
// told apart by the Type both begin with.
PIO_CSQ QueueOf(PIRP irp, PIO_CSQ_IRP_CONTEXT* context) {
  PVOID slot = irp->Tail.Overlay.DriverContext[3];
  if (*static_cast<ULONG*>(slot) == IO_TYPE_CSQ_IRP_CONTEXT) {
    *context = static_cast<PIO_CSQ_IRP_CONTEXT>(slot);
    return (*context)->Csq;
  }
  *context = nullptr;
  return static_cast<PIO_CSQ>(slot);
}

void CsqCancel(PDEVICE_OBJECT, PIRP irp) {
  // A cancel routine is entered with the system cancel spin lock held. It is released first, back
  // to the IRQL saved in the IRP, so that it is never held while the driver's own lock is taken.
  IoReleaseCancelSpinLock(irp->CancelIrql);
  PIO_CSQ_IRP_CONTEXT context;
  PIO_CSQ csq = QueueOf(irp, &context);
  KIRQL irql;
  csq->CsqAcquireLock(csq, &irql);
  csq->CsqRemoveIrp(csq, irp);
  // A later IoCsqRemoveIrp with this context then finds null, not an IRP that is being completed.
  if (context) context->Irp = nullptr;
  irp->Tail.Overlay.DriverContext[3] = nullptr;
  csq->CsqReleaseLock(csq, irql);
  csq->CsqCompleteCanceledIrp(csq, irp);
}

NTSTATUS Initialize(PIO_CSQ csq, ULONG type, PVOID insert, PIO_CSQ_REMOVE_IRP remove, PIO_CSQ_PEEK_NEXT_IRP peek,
                    PIO_CSQ_ACQUIRE_LOCK acquire, PIO_CSQ_RELEASE_LOCK release,
                    PIO_CSQ_COMPLETE_CANCELED_IRP complete_canceled) {
  csq->Type = type;
  // Stored untyped because the two insert forms differ in signature. IoCsqInsertIrpEx casts it
  // back by Type, so type and insert must match.
  csq->CsqInsertIrp = insert;
  csq->CsqRemoveIrp = remove;
  csq->CsqPeekNextIrp = peek;
  csq->CsqAcquireLock = acquire;
  csq->CsqReleaseLock = release;
  csq->CsqCompleteCanceledIrp = complete_canceled;
  csq->ReservePointer = nullptr;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS IoCsqInitialize(PIO_CSQ csq, PIO_CSQ_INSERT_IRP insert, PIO_CSQ_REMOVE_IRP remove,
                         PIO_CSQ_PEEK_NEXT_IRP peek, PIO_CSQ_ACQUIRE_LOCK acquire, PIO_CSQ_RELEASE_LOCK release,
                         PIO_CSQ_COMPLETE_CANCELED_IRP complete_canceled) {
  return Initialize(csq, IO_TYPE_CSQ, reinterpret_cast<PVOID>(insert), remove, peek, acquire, release,
                    complete_canceled);
}

NTSTATUS IoCsqInitializeEx(PIO_CSQ csq, PIO_CSQ_INSERT_IRP_EX insert, PIO_CSQ_REMOVE_IRP remove,
                           PIO_CSQ_PEEK_NEXT_IRP peek, PIO_CSQ_ACQUIRE_LOCK acquire, PIO_CSQ_RELEASE_LOCK release,
                           PIO_CSQ_COMPLETE_CANCELED_IRP complete_canceled) {
  return Initialize(csq, IO_TYPE_CSQ_EX, reinterpret_cast<PVOID>(insert), remove, peek, acquire, release,
                    complete_canceled);
}

NTSTATUS IoCsqInsertIrpEx(PIO_CSQ csq, PIRP irp, PIO_CSQ_IRP_CONTEXT context, PVOID insert_context) {
  KIRQL irql;
  csq->CsqAcquireLock(csq, &irql);
  NTSTATUS status = STATUS_SUCCESS;
  if (csq->Type == IO_TYPE_CSQ_EX) {
    status = reinterpret_cast<PIO_CSQ_INSERT_IRP_EX>(csq->CsqInsertIrp)(csq, irp, insert_context);
  } else {
    reinterpret_cast<PIO_CSQ_INSERT_IRP>(csq->CsqInsertIrp)(csq, irp);
  }
  // A refused IRP goes back neither marked pending nor given a cancel routine.
  if (!NT_SUCCESS(status)) {
    csq->CsqReleaseLock(csq, irql);
    return status;
  }
  // DriverContext[3] must be filled in before the cancel routine is set, because CsqCancel reads
  // it before taking the queue's lock.
  if (context) {
    context->Type = IO_TYPE_CSQ_IRP_CONTEXT;
    context->Irp = irp;
    context->Csq = csq;
    irp->Tail.Overlay.DriverContext[3] = context;
  } else {
    irp->Tail.Overlay.DriverContext[3] = csq;
  }
  IoMarkIrpPending(irp);
  IoSetCancelRoutine(irp, CsqCancel);
  // A cancel that came before the routine was set found nothing to call. If the second swap
  // returns null instead, CsqCancel has been claimed and needs the lock held here, so it removes
  // and completes the IRP once this call releases it.
  if (IoIsIrpCancelled(irp) && IoSetCancelRoutine(irp, nullptr) != nullptr) {
    // Cancelled before it was queued, and no cancel routine ran: undo and complete.
    csq->CsqRemoveIrp(csq, irp);
    if (context) context->Irp = nullptr;
    irp->Tail.Overlay.DriverContext[3] = nullptr;
    csq->CsqReleaseLock(csq, irql);
    csq->CsqCompleteCanceledIrp(csq, irp);
    // Still a success status: the IRP was accepted and is already completed, so the caller must
    // not touch it again.
    return status;
  }
  csq->CsqReleaseLock(csq, irql);
  return status;
}

void IoCsqInsertIrp(PIO_CSQ csq, PIRP irp, PIO_CSQ_IRP_CONTEXT context) {
  IoCsqInsertIrpEx(csq, irp, context, nullptr);
}

PIRP IoCsqRemoveNextIrp(PIO_CSQ csq, PVOID peek_context) {
  KIRQL irql;
  csq->CsqAcquireLock(csq, &irql);
  PIRP irp = csq->CsqPeekNextIrp(csq, nullptr, peek_context);
  while (irp != nullptr) {
    if (IoSetCancelRoutine(irp, nullptr) != nullptr) {
      PIO_CSQ_IRP_CONTEXT context;
      QueueOf(irp, &context);
      csq->CsqRemoveIrp(csq, irp);
      if (context) context->Irp = nullptr;
      irp->Tail.Overlay.DriverContext[3] = nullptr;
      break;
    }
    // Its cancel routine is about to take it.
    irp = csq->CsqPeekNextIrp(csq, irp, peek_context);
  }
  csq->CsqReleaseLock(csq, irql);
  return irp;
}

PIRP IoCsqRemoveIrp(PIO_CSQ csq, PIO_CSQ_IRP_CONTEXT context) {
  KIRQL irql;
  csq->CsqAcquireLock(csq, &irql);
  // Null when the IRP has already left the queue, by removal or by cancellation; the caller then
  // gets null.
  PIRP irp = context->Irp;
  if (irp != nullptr) {
    if (IoSetCancelRoutine(irp, nullptr) != nullptr) {
      csq->CsqRemoveIrp(csq, irp);
      context->Irp = nullptr;
      irp->Tail.Overlay.DriverContext[3] = nullptr;
    } else {
      irp = nullptr;  // being cancelled
    }
  }
  csq->CsqReleaseLock(csq, irql);
  return irp;
}
