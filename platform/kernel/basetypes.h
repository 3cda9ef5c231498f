// Types shared by the kernel model and the user-mode facade: integers,
// handles, lists, GUIDs. Wide strings differ between the two sides (UTF-16
// char16_t in the kernel, wchar_t in user mode, as the real OS's user mode
// has it), so they live in ntdef.h and the facade, never here.
#pragma once

#include <cstddef>
#include <cstdint>

using CHAR = char;
using UCHAR = uint8_t;
using USHORT = uint16_t;
using ULONG = uint32_t;
using LONG = int32_t;
using ULONG64 = uint64_t;
using LONG64 = int64_t;
using ULONGLONG = uint64_t;
using LONGLONG = int64_t;
using SIZE_T = size_t;
using ULONG_PTR = uintptr_t;
using BOOLEAN = uint8_t;
using PVOID = void*;
using PULONG = ULONG*;
using PUCHAR = UCHAR*;
using HANDLE = void*;
using PHANDLE = HANDLE*;
using NTSTATUS = int32_t;
using ACCESS_MASK = uint32_t;
using KIRQL = uint8_t;
using PKIRQL = KIRQL*;

constexpr BOOLEAN TRUE = 1;
constexpr BOOLEAN FALSE = 0;

union LARGE_INTEGER {
  struct {
    ULONG LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};

using PLARGE_INTEGER = LARGE_INTEGER*;

// Doubly linked list with a sentinel head.
struct LIST_ENTRY {
  LIST_ENTRY* Flink;
  LIST_ENTRY* Blink;
};
using PLIST_ENTRY = LIST_ENTRY*;

inline void InitializeListHead(PLIST_ENTRY head) { head->Flink = head->Blink = head; }
inline bool IsListEmpty(const LIST_ENTRY* head) { return head->Flink == head; }

inline void InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry) {
  PLIST_ENTRY last = head->Blink;
  entry->Flink = head;
  entry->Blink = last;
  last->Flink = entry;
  head->Blink = entry;
}

inline void InsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry) {
  PLIST_ENTRY first = head->Flink;
  entry->Flink = first;
  entry->Blink = head;
  first->Blink = entry;
  head->Flink = entry;
}

inline bool RemoveEntryList(PLIST_ENTRY entry) {
  PLIST_ENTRY next = entry->Flink;
  PLIST_ENTRY prev = entry->Blink;
  prev->Flink = next;
  next->Blink = prev;
  return next == prev;  // list now empty
}

inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head) {
  PLIST_ENTRY entry = head->Flink;
  RemoveEntryList(entry);
  return entry;
}

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
  bool operator==(const GUID&) const = default;
};

#define CONTAINING_RECORD(address, type, field) \
  (reinterpret_cast<type*>(reinterpret_cast<char*>(address) - offsetof(type, field)))

// Tags are given as their four bytes in memory order ("TBVC").
constexpr ULONG PoolTag(const char (&t)[5]) {
  return static_cast<ULONG>(static_cast<UCHAR>(t[0])) |
         static_cast<ULONG>(static_cast<UCHAR>(t[1])) << 8 |
         static_cast<ULONG>(static_cast<UCHAR>(t[2])) << 16 |
         static_cast<ULONG>(static_cast<UCHAR>(t[3])) << 24;
}
