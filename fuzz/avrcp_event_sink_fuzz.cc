// Event objects of any shape into the library's event sink, as WMI hands
// them over: classes of the driver and others, properties of every CIM type
// (missing, null, arrays of any length), several objects in one delivery.
// The callbacks check what they get: at most five supported values, all of
// them readable, a count that matches what was copied, a terminated text.
//
// Input: objects (1 octet: how many, 0..3), then per object a class octet
// (0..7 the driver's classes, 8 a class name from the input, 9 an integer
// __CLASS, 10 a null __CLASS, 11 the name with a suffix) and a property
// count octet (0..7), then per property a name octet (an index into the
// names the sink reads, or a name from the input), a type octet and the
// value: integers as 8 octets little-endian, strings and arrays as
// [length][octets].
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "avrcpctrl/event_sink.h"

namespace {

namespace wmi = platform::win32::wmi;

const wchar_t* const kClasses[] = {L"Media_Title",        L"Artist_Name",       L"Album_Name",
                                   L"Notify_changed",     L"notsupported_14",   L"playing_playstatus",
                                   L"AppSetting_Status",  L"AppSetting_SupportedValue"};
const wchar_t* const kNames[] = {L"MediaTitle", L"ArtistName",      L"AlbumName",         L"EventID",
                                 L"EventId",    L"EventPara",       L"songLen",           L"songPos",
                                 L"songStatus", L"SettingAttribId", L"ValueId",           L"SupportedValueLen",
                                 L"SupportedValueId"};
const CIMTYPE kTypes[] = {CIM_UINT8, CIM_SINT8, CIM_UINT16, CIM_UINT32, CIM_SINT32, CIM_UINT64, CIM_STRING,
                          CIM_BOOLEAN};

struct Cursor {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool more() const { return at < size; }
  uint8_t byte() { return at < size ? data[at++] : 0; }
  uint64_t u64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(byte()) << (8 * i);
    return v;
  }
  std::vector<uint8_t> bytes() {
    const size_t n = byte();
    std::vector<uint8_t> out;
    while (out.size() < n && more()) out.push_back(byte());
    return out;
  }
  std::wstring text() {
    std::wstring w;
    for (uint8_t b : bytes()) w.push_back(static_cast<wchar_t>(b));
    return w;
  }
};

wmi::Value ValueOf(Cursor& c) {
  const uint8_t t = c.byte();
  if (t >= 0xF0) return wmi::Value::Null(kTypes[t % std::size(kTypes)]);
  if (t >= 0xE0) {
    std::vector<int64_t> numbers;
    for (uint8_t b : c.bytes()) numbers.push_back(b);
    return wmi::Value::Array(t & 1 ? CIM_UINT32 : CIM_UINT8, numbers);
  }
  const CIMTYPE type = kTypes[t % std::size(kTypes)];
  if (type == CIM_STRING) return wmi::Value::String(c.text());
  wmi::Value v = wmi::Value::Null(type);
  v.null = false;
  const uint64_t raw = c.u64();
  switch (type) {
    case CIM_UINT8: v.number = static_cast<uint8_t>(raw); break;
    case CIM_SINT8: v.number = static_cast<int8_t>(raw); break;
    case CIM_UINT16: v.number = static_cast<uint16_t>(raw); break;
    case CIM_UINT32: v.number = static_cast<uint32_t>(raw); break;
    case CIM_SINT32: v.number = static_cast<int32_t>(raw); break;
    case CIM_BOOLEAN: v.number = raw & 1; break;
    default: v.number = static_cast<int64_t>(raw); break;
  }
  return v;
}

IWbemClassObject* ObjectOf(Cursor& c) {
  const uint8_t selector = c.byte();
  std::wstring cls = kClasses[selector % 8];
  wmi::Properties properties;
  switch (selector % 12) {
    case 8: cls = c.text(); break;
    case 9: properties.push_back({L"__CLASS", wmi::Value::U32(c.byte())}); break;
    case 10: properties.push_back({L"__CLASS", wmi::Value::Null(CIM_STRING)}); break;
    case 11: properties.push_back({L"__CLASS", wmi::Value::String(cls + c.text())}); break;
    default: break;
  }
  const int count = c.byte() % 8;
  for (int i = 0; i < count && c.more(); ++i) {
    const uint8_t n = c.byte();
    const std::wstring name = n < std::size(kNames) ? kNames[n] : c.text();
    properties.push_back({name, ValueOf(c)});
  }
  return wmi::make_instance(cls, properties);
}

void CALLBACK OnString(INT kind, LPCWSTR text) {
  if (kind < 0 || kind > 2 || text == nullptr) std::abort();
  volatile size_t n = std::wcslen(text);  // terminated
  (void)n;
}
void CALLBACK OnSupported(BYTE, BYTE count, const BYTE* values) {
  if (count == 0 || count > 5 || values == nullptr) std::abort();
  volatile BYTE sum = 0;
  for (BYTE i = 0; i < count; ++i) sum = static_cast<BYTE>(sum + values[i]);
}
void CALLBACK OnChanged(BYTE, DWORD) {}
void CALLBACK OnNotSupported(BYTE) {}
void CALLBACK OnStatus(DWORD, DWORD, BYTE) {}
void CALLBACK OnSetting(BYTE, BYTE) {}

IWbemObjectSink* Sink() {
  static IWbemObjectSink* sink = [] {
    RegistAvrcpCTNotifyStringCallBack(&OnString, 1);
    RegistAvrcpCTNotifyChangedCallBack(&OnChanged, 1);
    RegistAvrcpCTNotSupportV14CallBack(&OnNotSupported, 1);
    RegistAvrcpCTPlyingPlayStatusCallBack(&OnStatus, 1);
    RegistAvrcpCTAppSettingCallBack(&OnSetting, 1);
    RegistAvrcpCTAppSettingSupportedValuesCallBack(&OnSupported, 1);
    return CreateEventSink();
  }();
  return sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Cursor c{data, size};
  const int count = c.byte() % 4;
  std::vector<IWbemClassObject*> objects;
  for (int i = 0; i < count; ++i) objects.push_back(ObjectOf(c));
  Sink()->Indicate(static_cast<long>(objects.size()), objects.empty() ? nullptr : objects.data());
  for (IWbemClassObject* o : objects) o->Release();
  if (platform::win32::com::live_strings() != 0) std::abort();  // the sink freed what it read
  return 0;
}
