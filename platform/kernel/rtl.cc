/*
 * Fills counted strings over existing text and counts how many leading bytes of two buffers agree.
 */
#include "platform/kernel/ntdef.h"

void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source) {
  size_t chars = 0;
  if (source != nullptr) {
    while (source[chars] != 0) ++chars;
  }
  destination->Buffer = const_cast<PWSTR>(source);
  // Lengths are in bytes: u"abc" gives Length 6 and MaximumLength 8, the terminator included.
  destination->Length = static_cast<USHORT>(chars * sizeof(WCHAR));
  destination->MaximumLength = source ? static_cast<USHORT>((chars + 1) * sizeof(WCHAR)) : 0;
}

SIZE_T RtlCompareMemory(const void* a, const void* b, SIZE_T length) {
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  SIZE_T i = 0;
  while (i < length && x[i] == y[i]) ++i;
  return i;
}
