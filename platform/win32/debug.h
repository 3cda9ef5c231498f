// Debug output. A message of the form "Program[AREA:LEVEL] Function: text"
// (AREA hexadecimal, LEVEL decimal) reaches the platform's trace sink under
// that area and level; anything else goes to it as information of area 0x80.
#pragma once

#include "platform/win32/win_types.h"

void WINAPI OutputDebugStringW(LPCWSTR text);
