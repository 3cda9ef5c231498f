// Device objects as the driver refers to them.
#pragma once

#include "platform/kernel/ntdef.h"

struct DEVICE_OBJECT;
using PDEVICE_OBJECT = DEVICE_OBJECT*;
