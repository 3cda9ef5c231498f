// The event sink of one subscription: a reference-counted object-sink whose
// Indicate turns the first event object of a delivery into a callback.
#pragma once

#include "avrcpctrl/rar_internal.h"

// A new sink with one reference, or null without memory.
IWbemObjectSink* CreateEventSink();
