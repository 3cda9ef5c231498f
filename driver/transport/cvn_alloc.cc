/*
 * Allocates pool blocks with a hidden header in front and hands out the address just past it;
 * freeing steps back by the same distance to find the header. Live headers are linked in one
 * driver-wide list, whose spin lock guards both links and count. A block must be freed under the
 * tag it was allocated with.
 */
#include "driver/transport/cvn_alloc.h"

#include <cstring>

#include "platform/kernel/ke.h"

namespace {

struct TrackedHeader {
  LIST_ENTRY Links;  // in the driver's list of live blocks
  ULONG Line;
  ULONG Tag;
  uint64_t Size;
  // Takes what the other members leave: with 8-octet pointers 64 - 16 - 16 = 32, so a name keeps
  // at most 31 characters and its terminator.
  char Function[kTrackedHeaderSize - sizeof(LIST_ENTRY) - 16];
};
static_assert(sizeof(TrackedHeader) == kTrackedHeaderSize);

struct TrackedList {
  KSPIN_LOCK Lock;
  LIST_ENTRY Head;
  ULONG Count;
  TrackedList() {
    KeInitializeSpinLock(&Lock);
    InitializeListHead(&Head);
    Count = 0;
  }
};

TrackedList& List() {
  static TrackedList* list = new TrackedList;  // lives as long as the image
  return *list;
}

TrackedHeader* HeaderOf(PVOID block) {
  return reinterpret_cast<TrackedHeader*>(static_cast<char*>(block) - kTrackedHeaderSize);
}

}  // namespace

PVOID CvnAllocTracked(POOL_TYPE pool_type, SIZE_T size, ULONG tag, ULONG line, const char* function) {
  auto* header = static_cast<TrackedHeader*>(ExAllocatePoolWithTag(pool_type, kTrackedHeaderSize + size, tag));
  if (header == nullptr) return nullptr;
  std::memset(static_cast<void*>(header), 0, kTrackedHeaderSize + size);
  header->Line = line;
  header->Tag = tag;
  header->Size = size;
  // The header was zeroed, so a name that is cut still ends in a null.
  if (function != nullptr) std::strncpy(header->Function, function, sizeof(header->Function) - 1);
  TrackedList& list = List();
  KIRQL irql;
  KeAcquireSpinLock(&list.Lock, &irql);
  InsertTailList(&list.Head, &header->Links);
  ++list.Count;
  KeReleaseSpinLock(&list.Lock, irql);
  return reinterpret_cast<char*>(header) + kTrackedHeaderSize;
}

void CvnFreeTracked(PVOID block, ULONG tag) {
  if (block == nullptr) return;
  TrackedHeader* header = HeaderOf(block);
  // Checked before the list is touched, so a foreign block cannot corrupt the links.
  if (header->Tag != tag) KeBugCheckEx(BAD_POOL_CALLER, 0x4C, reinterpret_cast<ULONG_PTR>(block), tag, header->Tag);
  TrackedList& list = List();
  KIRQL irql;
  KeAcquireSpinLock(&list.Lock, &irql);
  RemoveEntryList(&header->Links);
  --list.Count;
  KeReleaseSpinLock(&list.Lock, irql);
  ExFreePoolWithTag(header, tag);
}

void CvnTrackedWalk(PCVN_TRACKED_VISIT visit, PVOID context) {
  TrackedList& list = List();
  KIRQL irql;
  KeAcquireSpinLock(&list.Lock, &irql);
  for (PLIST_ENTRY e = list.Head.Flink; e != &list.Head; e = e->Flink) {
    const auto* header = CONTAINING_RECORD(e, TrackedHeader, Links);
    // The name points into the header, so a visitor that keeps it must copy it.
    visit(context, header->Function, header->Line, static_cast<SIZE_T>(header->Size), header->Tag);
  }
  KeReleaseSpinLock(&list.Lock, irql);
}

ULONG CvnTrackedLiveCount() {
  TrackedList& list = List();
  KIRQL irql;
  KeAcquireSpinLock(&list.Lock, &irql);
  const ULONG count = list.Count;
  KeReleaseSpinLock(&list.Lock, irql);
  return count;
}
