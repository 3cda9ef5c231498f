// The event sink: WMI hands it the outside AVRCP driver's events on WMI's
// own threads, and it calls the callback registered for each class. Every
// property is checked for its type (and the value for its width) before it
// is used.
#include "avrcpctrl/event_sink.h"

#include <new>
#include <stdio.h>
#include <wchar.h>

namespace {

// The supported-values callback gets at most this many values.
constexpr BYTE kSupportedValuesMax = 5;

enum EventRow {
  kMediaTitle,
  kArtistName,
  kAlbumName,
  kNotifyChanged,
  kNotSupported14,
  kPlayingPlayStatus,
  kAppSettingStatus,
  kAppSettingSupportedValue,
  kNoRow,
};

// In the order the class names are compared.
const wchar_t* const kRowClasses[] = {
    L"Media_Title",      L"Artist_Name",        L"Album_Name",        L"Notify_changed",
    L"notsupported_14",  L"playing_playstatus", L"AppSetting_Status", L"AppSetting_SupportedValue",
};

// The first row whose class name starts the event's class name.
EventRow RowOf(const wchar_t* cls) {
  for (int row = kMediaTitle; row < kNoRow; ++row) {
    if (wcsncmp(cls, kRowClasses[row], wcslen(kRowClasses[row])) == 0) return static_cast<EventRow>(row);
  }
  return kNoRow;
}

// An integer property whose value fits between low and high.
bool ReadInteger(IWbemClassObject* event, LPCWSTR name, LONGLONG low, LONGLONG high, LONGLONG* out) {
  VARIANT v;
  VariantInit(&v);
  if (FAILED(event->Get(name, 0, &v, nullptr, nullptr))) return false;
  bool integer = true;
  LONGLONG n = 0;
  switch (v.vt) {
    case VT_I1: n = v.cVal; break;
    case VT_UI1: n = v.bVal; break;
    case VT_I2: n = v.iVal; break;
    case VT_UI2: n = v.uiVal; break;
    case VT_I4: n = v.lVal; break;
    case VT_UI4: n = v.ulVal; break;
    case VT_INT: n = v.intVal; break;
    case VT_UINT: n = v.uintVal; break;
    case VT_I8: n = v.llVal; break;
    case VT_UI8:
      integer = v.ullVal <= 0x7FFFFFFFFFFFFFFFull;
      n = static_cast<LONGLONG>(v.ullVal);
      break;
    default: integer = false; break;
  }
  VariantClear(&v);
  if (!integer || n < low || n > high) return false;
  *out = n;
  return true;
}

bool ReadByte(IWbemClassObject* event, LPCWSTR name, BYTE* out) {
  LONGLONG n;
  if (!ReadInteger(event, name, 0, 0xFF, &n)) return false;
  *out = static_cast<BYTE>(n);
  return true;
}

// A 32-bit property: WMI gives an unsigned 32-bit value as VT_I4, so a
// negative one is its upper half.
bool ReadDword(IWbemClassObject* event, LPCWSTR name, DWORD* out) {
  LONGLONG n;
  if (!ReadInteger(event, name, -0x80000000LL, 0xFFFFFFFFLL, &n)) return false;
  *out = static_cast<DWORD>(n);
  return true;
}

// A string property; the variant holds the text until the caller clears it.
bool ReadString(IWbemClassObject* event, LPCWSTR name, VARIANT* v) {
  VariantInit(v);
  if (FAILED(event->Get(name, 0, v, nullptr, nullptr))) return false;
  if (v->vt == VT_BSTR) return true;
  VariantClear(v);
  return false;
}

// Up to `wanted` octets of an array of 8-bit values, never more than the
// buffer holds or the array has; how many were copied.
bool ReadBytes(IWbemClassObject* event, LPCWSTR name, BYTE wanted, BYTE (&buffer)[kSupportedValuesMax], BYTE* copied) {
  VARIANT v;
  VariantInit(&v);
  if (FAILED(event->Get(name, 0, &v, nullptr, nullptr))) return false;
  bool ok = v.vt == (VT_ARRAY | VT_UI1) && v.parray != nullptr && SafeArrayGetDim(v.parray) == 1;
  LONG lower = 0, upper = -1;
  ok = ok && SUCCEEDED(SafeArrayGetLBound(v.parray, 1, &lower)) && SUCCEEDED(SafeArrayGetUBound(v.parray, 1, &upper));
  void* data = nullptr;
  if (ok && SUCCEEDED(SafeArrayAccessData(v.parray, &data))) {
    const LONGLONG available = static_cast<LONGLONG>(upper) - lower + 1;
    BYTE n = wanted < kSupportedValuesMax ? wanted : kSupportedValuesMax;
    if (available < n) n = static_cast<BYTE>(available < 0 ? 0 : available);
    for (BYTE i = 0; i < n; ++i) buffer[i] = static_cast<const BYTE*>(data)[i];
    *copied = n;
    SafeArrayUnaccessData(v.parray);
  } else {
    ok = false;
  }
  VariantClear(&v);
  return ok;
}

template <typename T>
T Slot(PVOID volatile* slot) {
  return reinterpret_cast<T>(LoadSlot(slot));
}

void DeliverString(IWbemClassObject* event, LPCWSTR property, INT kind) {
  VARIANT text;
  if (!ReadString(event, property, &text)) {
    RarTrace(RAR_LEVEL_VERBOSE, RAR_TRACE_EVENTS, L"%ls not read as a string", property);
    return;
  }
  if (auto callback = Slot<AvrcpCTNotifyStringCallBack>(&Rar().StringCallback)) {
    callback(kind, text.bstrVal ? text.bstrVal : L"");
  }
  VariantClear(&text);
}

void DeliverRow(EventRow row, IWbemClassObject* event) {
  RarOrodeDurorState& s = Rar();
  BYTE a = 0, b = 0, c = 0;
  DWORD x = 0, y = 0;
  switch (row) {
    case kMediaTitle: DeliverString(event, L"MediaTitle", AVRCP_STRING_TITLE); return;
    case kArtistName: DeliverString(event, L"ArtistName", AVRCP_STRING_ARTIST); return;
    case kAlbumName: DeliverString(event, L"AlbumName", AVRCP_STRING_ALBUM); return;
    case kNotifyChanged:
      if (!ReadByte(event, L"EventID", &a) || !ReadDword(event, L"EventPara", &x)) break;
      if (auto callback = Slot<AvrcpCTNotifyChangedCallBack>(&s.NotifyChangedCallback)) callback(a, x);
      return;
    case kNotSupported14:
      if (!ReadByte(event, L"EventId", &a)) break;
      if (auto callback = Slot<AvrcpCTNotSupportV14CallBack>(&s.NotSupportedCallback)) callback(a);
      return;
    case kPlayingPlayStatus:
      if (!ReadDword(event, L"songLen", &x) || !ReadDword(event, L"songPos", &y) ||
          !ReadByte(event, L"songStatus", &a)) {
        break;
      }
      if (auto callback = Slot<AvrcpCTPlyingPlayStatusCallBack>(&s.PlayStatusCallback)) callback(x, y, a);
      return;
    case kAppSettingStatus:
      if (!ReadByte(event, L"SettingAttribId", &a) || !ReadByte(event, L"ValueId", &b)) break;
      if (auto callback = Slot<AvrcpCTAppSettingCallBack>(&s.AppSettingCallback)) callback(a, b);
      return;
    case kAppSettingSupportedValue: {
      BYTE values[kSupportedValuesMax] = {};
      if (!ReadByte(event, L"SettingAttribId", &a) || !ReadByte(event, L"SupportedValueLen", &b) ||
          !ReadBytes(event, L"SupportedValueId", b, values, &c)) {
        break;
      }
      if (c != b) {
        RarTrace(RAR_LEVEL_INFORMATION, RAR_TRACE_EVENTS, L"%u supported values announced, %u passed on",
                 static_cast<unsigned>(b), static_cast<unsigned>(c));
      }
      if (c == 0) return;
      if (auto callback = Slot<AvrcpCTAppSettingSupportedValuesCallBack>(&s.SupportedValuesCallback)) {
        callback(a, c, values);
      }
      return;
    }
    case kNoRow: return;
  }
  RarTrace(RAR_LEVEL_VERBOSE, RAR_TRACE_EVENTS, L"%ls: a property missing or of another type", kRowClasses[row]);
}

class EventSink final : public IWbemObjectSink {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IWbemObjectSink)) {
      *object = static_cast<IWbemObjectSink*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }

  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&references_)); }

  ULONG STDMETHODCALLTYPE Release() override {
    const LONG n = InterlockedDecrement(&references_);
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
  }

  // Only the first object of a delivery is looked at.
  HRESULT STDMETHODCALLTYPE Indicate(long object_count, IWbemClassObject** objects) override {
    if (object_count < 1 || objects == nullptr || objects[0] == nullptr) return WBEM_S_NO_ERROR;
    IWbemClassObject* event = objects[0];
    VARIANT cls;
    VariantInit(&cls);
    HRESULT hr = event->Get(L"__CLASS", 0, &cls, nullptr, nullptr);
    if (SUCCEEDED(hr) && cls.vt != VT_BSTR) hr = VariantChangeType(&cls, &cls, 0, VT_BSTR);
    if (FAILED(hr)) {
      RarTrace(RAR_LEVEL_ERROR, RAR_TRACE_EVENTS, L"event class not read: 0x%08lX", Code(hr));
      VariantClear(&cls);
      return WBEM_S_NO_ERROR;
    }
    const wchar_t* name = cls.bstrVal ? cls.bstrVal : L"";
    const EventRow row = RowOf(name);
    if (row == kNoRow) {
      RarTrace(RAR_LEVEL_INFORMATION, RAR_TRACE_EVENTS, L"event of class %ls ignored", name);
    } else {
      DeliverRow(row, event);
    }
    VariantClear(&cls);
    return WBEM_S_NO_ERROR;
  }

  HRESULT STDMETHODCALLTYPE SetStatus(long flags, HRESULT result, BSTR, IWbemClassObject*) override {
    if (flags == WBEM_STATUS_COMPLETE) {
      printf_s("Call complete. hResult = 0x%X\n", static_cast<unsigned>(result));
    } else if (flags == WBEM_STATUS_PROGRESS) {
      printf_s("Call in progress.\n");
    }
    return WBEM_S_NO_ERROR;
  }

 private:
  LONG volatile references_ = 1;
};

}  // namespace

IWbemObjectSink* CreateEventSink() { return new (std::nothrow) EventSink; }
