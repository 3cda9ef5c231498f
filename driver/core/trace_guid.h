// The control GUID of the driver's trace provider, which a trace session
// names to enable it.
#pragma once

#include "platform/kernel/basetypes.h"

// {B647C9C4-B7C0-42CF-B403-FE54B895A531}
constexpr GUID CvnA2dpTraceControlGuid = {0xB647C9C4, 0xB7C0, 0x42CF, {0xB4, 0x03, 0xFE, 0x54, 0xB8, 0x95, 0xA5, 0x31}};
