#include "driver/a2dp/a2dp_settings.h"

#include "driver/core/trace.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/status.h"

namespace {

constexpr WCHAR kServiceKeyPath[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\CvnA2dp";
// The same key relative to the Services root, the form RtlWriteRegistryValue takes with
// RTL_REGISTRY_SERVICES; the two constants must change together.
constexpr WCHAR kServiceKeyName[] = u"CvnA2dp";
constexpr ULONG kMaxBitpoolDefault = 36;
constexpr ULONG kMaxBitpoolLow = 20;
constexpr ULONG kMaxBitpoolHigh = 53;

using QueryRoutine = NTSTATUS (*)(ULONG, PCWSTR, PRTL_QUERY_REGISTRY_TABLE, PVOID, PVOID);

// The extended routine when the running kernel exports it, else the older one.
QueryRoutine SelectQueryRoutine() {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"RtlQueryRegistryValuesEx");
  PVOID routine = MmGetSystemRoutineAddress(&name);
  return routine ? reinterpret_cast<QueryRoutine>(routine) : &RtlQueryRegistryValues;
}

}  // namespace

ULONG A2dpReadDwordSetting(PCWSTR name) {
  NTSTATUS status = RtlCheckRegistryKey(RTL_REGISTRY_ABSOLUTE, kServiceKeyPath);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_A2DP, "service key missing: %s (0x%08X)", NtStatusName(status), status);
    return kSettingAbsent;
  }
  ULONG value = kSettingAbsent;
  RTL_QUERY_REGISTRY_TABLE table[2] = {};
  // Type-checked so that a value of another type reads as absent instead of
  // being copied over the 4-byte target.
  table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED | RTL_QUERY_REGISTRY_TYPECHECK;
  table[0].Name = name;
  table[0].EntryContext = &value;
  table[0].DefaultType = REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT;
  status = SelectQueryRoutine()(RTL_REGISTRY_ABSOLUTE, kServiceKeyPath, table, nullptr, nullptr);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_A2DP, "setting %s not read: %s (0x%08X)",
                platform::registry::narrow(name).c_str(), NtStatusName(status), status);
    return kSettingAbsent;
  }
  return value;
}

BOOLEAN A2dpWriteDwordSetting(PCWSTR name, ULONG value) {
  UNICODE_STRING path;
  RtlInitUnicodeString(&path, kServiceKeyPath);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE key = nullptr;
  NTSTATUS status = ZwOpenKey(&key, KEY_ALL_ACCESS, &attributes);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_A2DP, "service key not opened: %s (0x%08X)", NtStatusName(status), status);
    return FALSE;
  }
  status = RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, kServiceKeyName, name, REG_DWORD, &value, sizeof(value));
  ZwClose(key);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_A2DP, "setting %s not written: %s (0x%08X)",
                platform::registry::narrow(name).c_str(), NtStatusName(status), status);
    return FALSE;
  }
  return TRUE;
}

UCHAR A2dpSettingMaxBitpool() {
  ULONG value = A2dpReadDwordSetting(u"MaxBitpool");
  // Tested before the clamping, which would otherwise turn the absent marker into 53. A stored 10
  // becomes 20 and a stored 80 becomes 53.
  if (value == kSettingAbsent) return kMaxBitpoolDefault;
  if (value < kMaxBitpoolLow) value = kMaxBitpoolLow;
  if (value > kMaxBitpoolHigh) value = kMaxBitpoolHigh;
  return static_cast<UCHAR>(value);
}

bool A2dpSettingPrefer48kHz() {
  ULONG value = A2dpReadDwordSetting(u"Prefer48kHz");
  // Both tests are needed, because the absent marker is itself nonzero.
  return value != kSettingAbsent && value != 0;
}

bool A2dpSettingCpEnabled() { return A2dpReadDwordSetting(u"CpEnabled") == 1; }

bool A2dpSettingSinkCpEnabled() { return A2dpReadDwordSetting(u"SinkCpEnabled") == 1; }

bool A2dpSettingShowCurrentBitpool() { return A2dpReadDwordSetting(u"ShowCurrentBitpool") == 1; }

// The result is dropped: a failed write is traced and has no other effect.
void A2dpSettingWriteBitpool(ULONG bitpool) { A2dpWriteDwordSetting(u"Bitpool", bitpool); }

// On unless the value is present and 0.
bool A2dpSettingAutoConnect() { return A2dpReadDwordSetting(u"AutoConnect") != 0; }

bool A2dpSettingResumeReconnect() {
  ULONG value = A2dpReadDwordSetting(u"S3NotAutoConnect");
  return value == 0 || value == kSettingAbsent;
}

bool A2dpSettingSinkSendStartCmd() { return A2dpReadDwordSetting(u"SinkSendStartCmd") != 0; }
