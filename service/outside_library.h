// VavOrureVo, an outside library bound at load time by ordinal only: its
// import library names ordinal 7 VavOrureVoOrdinal7 and ordinal 8
// VavOrureVoOrdinal8. Each takes one remote address; the service reads no
// result.
#pragma once

#include "platform/win32/win32.h"

extern "C" {
DECLSPEC_IMPORT void WINAPI VavOrureVoOrdinal7(ULONGLONG address);
DECLSPEC_IMPORT void WINAPI VavOrureVoOrdinal8(ULONGLONG address);
}
