/*
 * Sends synchronous control requests down to the Bluetooth stack and keeps the FriendlyName
 * registry value of a device node. The two queries go through BthDeviceControl, which blocks until
 * the stack has answered, so they need a thread that may wait. To set a name, the suffix is
 * appended in place, the UTF-8 text is measured and then converted, and the value is written under
 * the node's instance key. That key is found by opening the hardware key, reading its object name
 * and cutting off the last component; deletion finds it the same way. A path handed back on
 * success belongs to the caller.
 */
#include "driver/transport/bth_devinfo.h"

#include <cstring>

#include "driver/core/trace.h"
#include "platform/kernel/object.h"
#include "driver/transport/cvn_alloc.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/status.h"

namespace {

constexpr WCHAR kReplacement = 0xFFFD;
constexpr ACCESS_MASK kStandardRightsAll = 0x001F0000;
constexpr SIZE_T kNameSlack = 4;  // room for a terminator behind the reported name

// One code point from UTF-8 at text[*at]; invalid or cut sequences become
// U+FFFD and consume one octet.
ULONG DecodeUtf8(const UCHAR* text, ULONG length, ULONG* at) {
  // The lead octet gives the sequence length, its own payload bits and the smallest code that
  // length may encode. E2 82 AC starts with extra 2 and code 0x02, becomes 0x82 after the second
  // octet and 0x20AC after the third.
  const UCHAR lead = text[*at];
  ULONG extra = 0, code = 0, minimum = 0;
  if (lead < 0x80) {
    ++*at;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    extra = 1, code = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, code = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, code = lead & 0x07, minimum = 0x10000;
  } else {
    // A continuation octet (0x80 to 0xBF) or one from 0xF8 up cannot start a character; stepping
    // one octet lets decoding pick up again at the next lead.
    ++*at;
    return kReplacement;
  }
  // The last octet needed is at *at + extra and must lie below length: with length 5, a
  // three-octet lead at 3 would need index 5 and counts as cut.
  if (*at + extra >= length) {
    ++*at;
    return kReplacement;
  }
  for (ULONG i = 1; i <= extra; ++i) {
    const UCHAR next = text[*at + i];
    if ((next & 0xC0) != 0x80) {
      ++*at;
      return kReplacement;
    }
    code = (code << 6) | (next & 0x3F);
  }
  // Rejects overlong forms (C0 80 decodes to 0, below its minimum of 0x80), codes beyond U+10FFFF
  // and lone surrogates. Only the lead is consumed, so C0 80 yields two replacement characters.
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    ++*at;
    return kReplacement;
  }
  *at += extra + 1;
  return code;
}

// UTF-8 to UTF-16; with a null output only the needed size in octets.
ULONG Utf8ToUtf16(const char* utf8, ULONG length, PWSTR out) {
  const auto* text = reinterpret_cast<const UCHAR*>(utf8);
  ULONG units = 0;
  for (ULONG at = 0; at < length;) {
    const ULONG code = DecodeUtf8(text, length, &at);
    // Codes above the 16-bit range become a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose
    // upper bits 0x3D give D83D and lower ten bits 0x200 give DE00.
    if (code >= 0x10000) {
      if (out) {
        out[units] = static_cast<WCHAR>(0xD800 + ((code - 0x10000) >> 10));
        out[units + 1] = static_cast<WCHAR>(0xDC00 + ((code - 0x10000) & 0x3FF));
      }
      units += 2;
    } else {
      if (out) out[units] = static_cast<WCHAR>(code);
      ++units;
    }
  }
  return units * sizeof(WCHAR);
}

// Room for the suffix: the name is cut so that name, suffix and terminator
// fit the field, never inside a multi-octet character.
void AppendSuffix(CHAR* name, const char* suffix) {
  const SIZE_T suffix_length = std::strlen(suffix);
  // The subtraction is unsigned, so the suffix must be shorter than the field.
  const SIZE_T room = BTH_MAX_NAME_SIZE - 1 - suffix_length;
  // Bounded, because a field filled to its end has no terminator; its length then exceeds room and
  // the name is cut.
  SIZE_T length = strnlen(name, BTH_MAX_NAME_SIZE);
  if (length > room) {
    // name[length] is the first octet dropped. If it is a continuation octet, its character began
    // before the cut, so the loop backs up to the lead and drops the whole character.
    length = room;
    while (length > 0 && (static_cast<UCHAR>(name[length]) & 0xC0) == 0x80) --length;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_BTH, "remote name shortened to %zu octets for the suffix", length);
  }
  std::memcpy(name + length, suffix, suffix_length + 1);
}

}  // namespace

NTSTATUS BthDeviceControl(ULONG code, PDEVICE_OBJECT target, PVOID input, ULONG input_length, PVOID output,
                          ULONG output_length, ULONG_PTR* returned, BOOLEAN internal) {
  KEVENT event;
  // Starts as a failure, so a request whose status is never written does not read as a success.
  IO_STATUS_BLOCK status_block{STATUS_NOT_SUPPORTED, 0};
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  PIRP irp = IoBuildDeviceIoControlRequest(code, target, input, input_length, output, output_length, internal, &event,
                                           &status_block);
  if (irp == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_BTH, "no IRP for control code 0x%08X", code);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The event and the status block live in this frame, so the function must not return while the
  // request is pending. The I/O manager frees the IRP on completion, hence no free here.
  if (IoCallDriver(target, irp) == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  }
  if (returned) *returned = status_block.Information;
  return status_block.Status;
}

NTSTATUS BthGetDeviceInfo(PDEVICE_OBJECT target, BTH_DEVICE_INFO* info) {
  std::memset(info, 0, sizeof(BTH_DEVICE_INFO));
  ULONG_PTR returned = 0;
  const NTSTATUS status = BthDeviceControl(IOCTL_INTERNAL_BTHENUM_GET_DEVINFO, target, nullptr, 0, info,
                                           sizeof(BTH_DEVICE_INFO), &returned, TRUE);
  if (!NT_SUCCESS(status) || returned != sizeof(BTH_DEVICE_INFO)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_BTH, "device information: 0x%08X, %zu octets", status,
                static_cast<size_t>(returned));
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

ULONGLONG BthGetRadioInfo(PDEVICE_OBJECT target, BTH_ADDR address) {
  // Zeroed, so an answer that ends before the feature mask reads as no features.
  BTH_RADIO_INFO info{};
  ULONG_PTR returned = 0;
  const NTSTATUS status = BthDeviceControl(IOCTL_BTH_GET_RADIO_INFO, target, &address, sizeof(address), &info,
                                           BTH_RADIO_INFO_REQUEST_SIZE, &returned, FALSE);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_BTH, "radio information failed: %s (0x%08X)", NtStatusName(status), status);
    return 0;
  }
  return info.lmpSupportedFeatures;
}

BOOLEAN GetRegistryFullPath(HANDLE key, POBJECT_NAME_INFORMATION* name) {
  if (key == nullptr || name == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_BTH, "no key or no output");
    return FALSE;
  }
  *name = nullptr;
  PVOID object = nullptr;
  // Without an object type and in kernel mode the handle is neither type-checked nor
  // access-checked; the reference keeps the object alive until the release at the end.
  NTSTATUS status = ObReferenceObjectByHandle(key, 0, nullptr, KernelMode, &object, nullptr);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_BTH, "key not referenced: %s (0x%08X)", NtStatusName(status), status);
    return FALSE;
  }
  ULONG needed = 0;
  status = ObQueryNameString(object, nullptr, 0, &needed);
  BOOLEAN found = FALSE;
  // The call without a buffer is expected to fail for length and to report the size in needed;
  // with another status there is no size to allocate by.
  if (status == STATUS_BUFFER_OVERFLOW || status == STATUS_INFO_LENGTH_MISMATCH || status == STATUS_BUFFER_TOO_SMALL) {
    auto* buffer = static_cast<POBJECT_NAME_INFORMATION>(CVN_ALLOC(needed + kNameSlack));
    if (buffer != nullptr) {
      status = ObQueryNameString(object, buffer, needed + static_cast<ULONG>(kNameSlack), &needed);
      if (NT_SUCCESS(status)) {
        *name = buffer;
        found = TRUE;
      } else {
        CVN_FREE(buffer);
      }
    }
  }
  if (!found) TraceEvents(TRACE_LEVEL_ERROR, TRACE_BTH, "key name not read: %s (0x%08X)", NtStatusName(status), status);
  ObDereferenceObject(object);
  return found;
}

BOOLEAN BthGetParentKeyPath(PDEVICE_OBJECT pdo, POBJECT_NAME_INFORMATION* path) {
  HANDLE key = nullptr;
  if (!NT_SUCCESS(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, kStandardRightsAll, &key))) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_BTH, "hardware key not opened");
    return FALSE;
  }
  const BOOLEAN found = GetRegistryFullPath(key, path);
  ZwClose(key);
  if (!found) return FALSE;
  UNICODE_STRING& name = (*path)->Name;
  USHORT chars = name.Length / sizeof(WCHAR);
  while (chars > 0 && name.Buffer[chars - 1] != u'\\') name.Buffer[--chars] = 0;
  // The loop stops behind the last backslash. With "\X" that leaves 1 character, with no backslash
  // at all 0, and neither has a parent.
  if (chars <= 1) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_BTH, "hardware key path has no parent");
    CVN_FREE(*path);
    *path = nullptr;
    return FALSE;
  }
  // Removes the separator too: "\A\B\C" was cut to 5 characters and ends as "\A\B", Length 8. The
  // zero also terminates the buffer, which BthDeleteFriendlyName relies on when it passes it as a
  // plain string.
  name.Buffer[--chars] = 0;
  name.Length = static_cast<USHORT>(chars * sizeof(WCHAR));
  return TRUE;
}

BOOLEAN BthSetFriendlyName(PDEVICE_OBJECT pdo, CHAR* name, const char* suffix) {
  if (name == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_BTH, "no remote name");
    return FALSE;
  }
  // Each call appends to the caller's buffer, so a second call with the same buffer would carry
  // the suffix twice.
  AppendSuffix(name, suffix);
  const ULONG length = static_cast<ULONG>(std::strlen(name)) + 1;  // with the terminator
  // The terminator is part of length, so it is converted and stored with the REG_SZ value. A
  // single two-octet character plus terminator is 3 octets in, 2 units and thus 4 octets out.
  const ULONG bytes = Utf8ToUtf16(name, length, nullptr);
  auto* text = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes, BTH_FRIENDLY_NAME_TAG));
  if (text == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_BTH, "no memory for the friendly name");
    return FALSE;
  }
  Utf8ToUtf16(name, length, text);
  POBJECT_NAME_INFORMATION path = nullptr;
  if (pdo == nullptr || !BthGetParentKeyPath(pdo, &path)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_BTH, "no instance key for the friendly name");
    ExFreePoolWithTag(text, BTH_FRIENDLY_NAME_TAG);
    return FALSE;
  }
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &path->Name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE key = nullptr;
  if (NT_SUCCESS(ZwOpenKey(&key, KEY_ALL_ACCESS, &attributes))) {
    UNICODE_STRING value_name;
    RtlInitUnicodeString(&value_name, u"FriendlyName");
    ZwSetValueKey(key, &value_name, 0, REG_SZ, text, bytes);
    ZwClose(key);
  }
  // The two buffers come from different allocators and must go back to their own.
  CVN_FREE(path);
  ExFreePoolWithTag(text, BTH_FRIENDLY_NAME_TAG);
  return TRUE;
}

BOOLEAN BthDeleteFriendlyName(PDEVICE_OBJECT pdo) {
  POBJECT_NAME_INFORMATION path = nullptr;
  if (pdo == nullptr || !BthGetParentKeyPath(pdo, &path)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_BTH, "no instance key for the friendly name");
    return FALSE;
  }
  const NTSTATUS status = RtlDeleteRegistryValue(RTL_REGISTRY_ABSOLUTE, path->Name.Buffer, u"FriendlyName");
  // The value may simply not exist, so a failed deletion is only a warning and the result stays
  // TRUE.
  if (!NT_SUCCESS(status))
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_BTH, "friendly name not deleted: %s (0x%08X)", NtStatusName(status), status);
  CVN_FREE(path);
  return TRUE;
}
