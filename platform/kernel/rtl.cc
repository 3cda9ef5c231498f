#include "platform/kernel/ntdef.h"

void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source) {
  size_t chars = 0;
  if (source != nullptr) {
    while (source[chars] != 0) ++chars;
  }
  destination->Buffer = const_cast<PWSTR>(source);
  destination->Length = static_cast<USHORT>(chars * sizeof(WCHAR));
  destination->MaximumLength = source ? static_cast<USHORT>((chars + 1) * sizeof(WCHAR)) : 0;
}
