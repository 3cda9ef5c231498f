// Basic kernel types and list helpers as the driver uses them.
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
using WCHAR = char16_t;
using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;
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

struct UNICODE_STRING {
  USHORT Length;         // bytes, without terminator
  USHORT MaximumLength;  // bytes
  PWSTR Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;

void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source);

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

#define CONTAINING_RECORD(address, type, field) \
  (reinterpret_cast<type*>(reinterpret_cast<char*>(address) - offsetof(type, field)))

// Tags are given as their four bytes in memory order ("TBVC").
constexpr ULONG PoolTag(const char (&t)[5]) {
  return static_cast<ULONG>(static_cast<UCHAR>(t[0])) |
         static_cast<ULONG>(static_cast<UCHAR>(t[1])) << 8 |
         static_cast<ULONG>(static_cast<UCHAR>(t[2])) << 16 |
         static_cast<ULONG>(static_cast<UCHAR>(t[3])) << 24;
}
