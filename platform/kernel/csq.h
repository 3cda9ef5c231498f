// Cancel-safe IRP queues: the driver keeps the queue and its lock, the
// routines here keep cancellation and removal from racing.
#pragma once

#include "platform/kernel/io.h"

struct IO_CSQ;
using PIO_CSQ = IO_CSQ*;

struct IO_CSQ_IRP_CONTEXT {
  ULONG Type;
  PIRP Irp;
  PIO_CSQ Csq;
};
using PIO_CSQ_IRP_CONTEXT = IO_CSQ_IRP_CONTEXT*;

using PIO_CSQ_INSERT_IRP = void (*)(PIO_CSQ csq, PIRP irp);
// The extended form may refuse the IRP; its status is then the insertion's result.
using PIO_CSQ_INSERT_IRP_EX = NTSTATUS (*)(PIO_CSQ csq, PIRP irp, PVOID insert_context);
using PIO_CSQ_REMOVE_IRP = void (*)(PIO_CSQ csq, PIRP irp);
// The IRP after irp (the first with irp null) that matches peek_context, or null.
using PIO_CSQ_PEEK_NEXT_IRP = PIRP (*)(PIO_CSQ csq, PIRP irp, PVOID peek_context);
using PIO_CSQ_ACQUIRE_LOCK = void (*)(PIO_CSQ csq, PKIRQL irql);
using PIO_CSQ_RELEASE_LOCK = void (*)(PIO_CSQ csq, KIRQL irql);
using PIO_CSQ_COMPLETE_CANCELED_IRP = void (*)(PIO_CSQ csq, PIRP irp);

struct IO_CSQ {
  ULONG Type;
  PVOID CsqInsertIrp;  // PIO_CSQ_INSERT_IRP, or PIO_CSQ_INSERT_IRP_EX for IoCsqInitializeEx
  PIO_CSQ_REMOVE_IRP CsqRemoveIrp;
  PIO_CSQ_PEEK_NEXT_IRP CsqPeekNextIrp;
  PIO_CSQ_ACQUIRE_LOCK CsqAcquireLock;
  PIO_CSQ_RELEASE_LOCK CsqReleaseLock;
  PIO_CSQ_COMPLETE_CANCELED_IRP CsqCompleteCanceledIrp;
  PVOID ReservePointer;
};

NTSTATUS IoCsqInitialize(PIO_CSQ csq, PIO_CSQ_INSERT_IRP insert, PIO_CSQ_REMOVE_IRP remove,
                         PIO_CSQ_PEEK_NEXT_IRP peek, PIO_CSQ_ACQUIRE_LOCK acquire, PIO_CSQ_RELEASE_LOCK release,
                         PIO_CSQ_COMPLETE_CANCELED_IRP complete_canceled);
NTSTATUS IoCsqInitializeEx(PIO_CSQ csq, PIO_CSQ_INSERT_IRP_EX insert, PIO_CSQ_REMOVE_IRP remove,
                           PIO_CSQ_PEEK_NEXT_IRP peek, PIO_CSQ_ACQUIRE_LOCK acquire, PIO_CSQ_RELEASE_LOCK release,
                           PIO_CSQ_COMPLETE_CANCELED_IRP complete_canceled);
// Queues the IRP (marked pending) with a cancel routine; an IRP already
// cancelled is completed through the queue's completion at once.
void IoCsqInsertIrp(PIO_CSQ csq, PIRP irp, PIO_CSQ_IRP_CONTEXT context);
NTSTATUS IoCsqInsertIrpEx(PIO_CSQ csq, PIRP irp, PIO_CSQ_IRP_CONTEXT context, PVOID insert_context);
// The next matching IRP that is not being cancelled, taken off the queue.
PIRP IoCsqRemoveNextIrp(PIO_CSQ csq, PVOID peek_context);
// The context's IRP, taken off the queue, unless it is being cancelled.
PIRP IoCsqRemoveIrp(PIO_CSQ csq, PIO_CSQ_IRP_CONTEXT context);
