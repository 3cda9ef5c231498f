// Driver settings: REG_DWORD values under the driver's service key, read at
// the moment of use.
#pragma once

#include "platform/kernel/ntdef.h"

constexpr ULONG kSettingAbsent = 0xFFFFFFFF;

// The raw value, or kSettingAbsent for a missing key or value or a failed query.
ULONG A2dpReadDwordSetting(PCWSTR name);
BOOLEAN A2dpWriteDwordSetting(PCWSTR name, ULONG value);

// Upper end of the bitpool range the driver accepts: 36 when absent, else 20..53.
UCHAR A2dpSettingMaxBitpool();
bool A2dpSettingPrefer48kHz();
bool A2dpSettingCpEnabled();
bool A2dpSettingSinkCpEnabled();
bool A2dpSettingShowCurrentBitpool();
// Records the encoder bitpool of the last stream start.
void A2dpSettingWriteBitpool(ULONG bitpool);
bool A2dpSettingAutoConnect();
// Whether the driver reconnects after resume (S3NotAutoConnect absent or 0).
bool A2dpSettingResumeReconnect();
bool A2dpSettingSinkSendStartCmd();
