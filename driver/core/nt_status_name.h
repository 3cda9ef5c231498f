// The symbolic name of an NTSTATUS value, for error messages.
#pragma once

#include "platform/kernel/ntdef.h"

// The name the OS headers give the value; "NTSTATSTR_UNKNOWN_STATUS" for
// any other. The text is constant and ASCII.
const char* NtStatusName(NTSTATUS status);
