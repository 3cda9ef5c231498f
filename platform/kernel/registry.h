// In-memory registry: keys with REG_DWORD, REG_SZ and REG_MULTI_SZ values,
// reached through the kernel's run-time routines and key handles.
#pragma once

#include "platform/kernel/ntdef.h"
#include "platform/kernel/object.h"

constexpr ULONG REG_NONE = 0;
constexpr ULONG REG_SZ = 1;
constexpr ULONG REG_BINARY = 3;
constexpr ULONG REG_DWORD = 4;
constexpr ULONG REG_MULTI_SZ = 7;

// RelativeTo values of the Rtl registry routines.
constexpr ULONG RTL_REGISTRY_ABSOLUTE = 0;
constexpr ULONG RTL_REGISTRY_SERVICES = 1;
constexpr ULONG RTL_REGISTRY_OPTIONAL = 0x80000000;

// Query table flags.
constexpr ULONG RTL_QUERY_REGISTRY_REQUIRED = 0x00000004;
constexpr ULONG RTL_QUERY_REGISTRY_DIRECT = 0x00000020;
constexpr ULONG RTL_QUERY_REGISTRY_TYPECHECK = 0x00000100;
// With TYPECHECK, DefaultType carries the expected type in its top byte.
constexpr ULONG RTL_QUERY_REGISTRY_TYPECHECK_SHIFT = 24;

constexpr ACCESS_MASK KEY_QUERY_VALUE = 0x0001;
constexpr ACCESS_MASK KEY_SET_VALUE = 0x0002;
constexpr ACCESS_MASK KEY_ALL_ACCESS = 0xF003F;
constexpr ACCESS_MASK KEY_READ = 0x20019;
constexpr ACCESS_MASK KEY_WRITE = 0x20006;

constexpr ULONG OBJ_CASE_INSENSITIVE = 0x40;
constexpr ULONG OBJ_KERNEL_HANDLE = 0x200;

struct OBJECT_ATTRIBUTES {
  ULONG Length;
  HANDLE RootDirectory;
  PUNICODE_STRING ObjectName;
  ULONG Attributes;
  PVOID SecurityDescriptor;
  PVOID SecurityQualityOfService;
};
using POBJECT_ATTRIBUTES = OBJECT_ATTRIBUTES*;

inline void InitializeObjectAttributes(POBJECT_ATTRIBUTES attributes, PUNICODE_STRING name, ULONG flags,
                                       HANDLE root, PVOID security) {
  attributes->Length = sizeof(OBJECT_ATTRIBUTES);
  attributes->RootDirectory = root;
  attributes->ObjectName = name;
  attributes->Attributes = flags;
  attributes->SecurityDescriptor = security;
  attributes->SecurityQualityOfService = nullptr;
}

using PRTL_QUERY_REGISTRY_ROUTINE = NTSTATUS (*)(PWSTR value_name, ULONG value_type, PVOID value_data,
                                                 ULONG value_length, PVOID context, PVOID entry_context);

struct RTL_QUERY_REGISTRY_TABLE {
  PRTL_QUERY_REGISTRY_ROUTINE QueryRoutine;
  ULONG Flags;
  PCWSTR Name;
  PVOID EntryContext;
  ULONG DefaultType;
  PVOID DefaultData;
  ULONG DefaultLength;
};
using PRTL_QUERY_REGISTRY_TABLE = RTL_QUERY_REGISTRY_TABLE*;

// Both query routines behave alike; whether the extended one is exported is
// a switch (platform::kernel::set_routine_exported).
NTSTATUS RtlQueryRegistryValues(ULONG relative_to, PCWSTR path, PRTL_QUERY_REGISTRY_TABLE query_table,
                                PVOID context, PVOID environment);
NTSTATUS RtlQueryRegistryValuesEx(ULONG relative_to, PCWSTR path, PRTL_QUERY_REGISTRY_TABLE query_table,
                                  PVOID context, PVOID environment);
NTSTATUS RtlWriteRegistryValue(ULONG relative_to, PCWSTR path, PCWSTR value_name, ULONG value_type,
                               PVOID value_data, ULONG value_length);
NTSTATUS RtlDeleteRegistryValue(ULONG relative_to, PCWSTR path, PCWSTR value_name);
NTSTATUS RtlCheckRegistryKey(ULONG relative_to, PCWSTR path);

NTSTATUS ZwOpenKey(PHANDLE key_handle, ACCESS_MASK desired_access, POBJECT_ATTRIBUTES attributes);
NTSTATUS ZwCreateKey(PHANDLE key_handle, ACCESS_MASK desired_access, POBJECT_ATTRIBUTES attributes,
                     ULONG title_index, PUNICODE_STRING class_name, ULONG create_options, PULONG disposition);
NTSTATUS ZwSetValueKey(HANDLE key_handle, PUNICODE_STRING value_name, ULONG title_index, ULONG type,
                       PVOID data, ULONG data_size);
NTSTATUS ZwDeleteValueKey(HANDLE key_handle, PUNICODE_STRING value_name);


// Run-time routine lookup by name.
PVOID MmGetSystemRoutineAddress(PUNICODE_STRING system_routine_name);

namespace platform::kernel {
// Whether MmGetSystemRoutineAddress finds the named routine (all known
// routines are exported by default).
void set_routine_exported(const std::u16string& name, bool exported);
}  // namespace platform::kernel

#include "platform/kernel/registry_store.h"
