// The event listener: a thread that subscribes to the outside AVRCP
// driver's eight event classes and holds the subscriptions until
// ExitWmiReportEvt; and the callback registrations.
#include <wchar.h>

#include "avrcpctrl/event_sink.h"

namespace {

constexpr int kEventClassCount = 8;

// In the order of subscription.
const wchar_t* const kEventClasses[kEventClassCount] = {
    L"Media_Title",        L"Artist_Name",       L"Album_Name",                L"notsupported_14",
    L"playing_playstatus", L"AppSetting_Status", L"AppSetting_SupportedValue", L"Notify_changed",
};

template <typename T>
void ReleaseInterface(T** p) {
  if (*p) (*p)->Release();
  *p = nullptr;
}

struct Subscriptions {
  IWbemLocator* Locator = nullptr;
  IWbemServices* Services = nullptr;
  IUnsecuredApartment* Apartment = nullptr;
  IWbemObjectSink* Sinks[kEventClassCount] = {};
  IUnknown* Stubs[kEventClassCount] = {};
  IWbemObjectSink* StubSinks[kEventClassCount] = {};  // what WMI calls

  void ReleaseClass(int i) {
    ReleaseInterface(&StubSinks[i]);
    ReleaseInterface(&Stubs[i]);
    ReleaseInterface(&Sinks[i]);
  }
  void ReleaseAll() {
    for (int i = 0; i < kEventClassCount; ++i) ReleaseClass(i);
    ReleaseInterface(&Apartment);
    ReleaseInterface(&Services);
    ReleaseInterface(&Locator);
  }
};

bool Connect(Subscriptions* s, BSTR name_space) {
  HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                reinterpret_cast<LPVOID*>(&s->Locator));
  if (FAILED(hr)) {
    RarTrace(RAR_LEVEL_ERROR, RAR_TRACE_EVENTS, L"no WMI locator: 0x%08lX", Code(hr));
    return false;
  }
  hr = s->Locator->ConnectServer(name_space, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &s->Services);
  if (FAILED(hr)) {
    RarTrace(RAR_LEVEL_ERROR, RAR_TRACE_EVENTS, L"ConnectServer failed: 0x%08lX", Code(hr));
    return false;
  }
  hr = CoSetProxyBlanket(s->Services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CONNECT,
                         RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
  if (FAILED(hr)) {
    RarTrace(RAR_LEVEL_ERROR, RAR_TRACE_EVENTS, L"CoSetProxyBlanket failed: 0x%08lX", Code(hr));
    return false;
  }
  hr = CoCreateInstance(CLSID_UnsecuredApartment, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnsecuredApartment,
                        reinterpret_cast<LPVOID*>(&s->Apartment));
  if (FAILED(hr)) {
    RarTrace(RAR_LEVEL_ERROR, RAR_TRACE_EVENTS, L"no unsecured apartment: 0x%08lX", Code(hr));
    return false;
  }
  return true;
}

// One class's sink, its stub and the asynchronous query.
bool Subscribe(Subscriptions* s, int i, BSTR language) {
  const wchar_t* cls = kEventClasses[i];
  wchar_t text[64];
  swprintf(text, sizeof(text) / sizeof(text[0]), L"select * from %ls", cls);
  BSTR query = SysAllocString(text);
  HRESULT hr = query ? S_OK : E_OUTOFMEMORY;
  if (SUCCEEDED(hr)) {
    s->Sinks[i] = CreateEventSink();
    if (s->Sinks[i] == nullptr) hr = E_OUTOFMEMORY;
  }
  if (SUCCEEDED(hr)) hr = s->Apartment->CreateObjectStub(s->Sinks[i], &s->Stubs[i]);
  if (SUCCEEDED(hr)) hr = s->Stubs[i]->QueryInterface(IID_IWbemObjectSink, reinterpret_cast<void**>(&s->StubSinks[i]));
  if (SUCCEEDED(hr)) {
    hr = s->Services->ExecNotificationQueryAsync(language, query, WBEM_FLAG_SEND_STATUS, nullptr, s->StubSinks[i]);
  }
  SysFreeString(query);
  if (FAILED(hr)) {
    RarTrace(RAR_LEVEL_ERROR, RAR_TRACE_EVENTS, L"subscription to %ls failed: 0x%08lX", cls,
             Code(hr));
    s->ReleaseClass(i);
    return false;
  }
  return true;
}

// A listener that fails to subscribe ends; the subscriptions it made stay
// with WMI, only its own references go.
DWORD WINAPI ListenerThread(LPVOID parameter) {
  HANDLE stop = static_cast<HANDLE>(parameter);
  const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(init)) {
    RarTrace(RAR_LEVEL_ERROR, RAR_TRACE_EVENTS, L"CoInitializeEx failed: 0x%08lX", Code(init));
    return 0;
  }
  BSTR name_space = SysAllocString(L"root\\WMI");
  BSTR language = SysAllocString(L"WQL");
  Subscriptions s;
  bool subscribed = name_space && language && Connect(&s, name_space);
  for (int i = 0; subscribed && i < kEventClassCount; ++i) subscribed = Subscribe(&s, i, language);
  if (subscribed) {
    RarTrace(RAR_LEVEL_INFORMATION, RAR_TRACE_EVENTS, L"listening to the AVRCP driver's events");
    WaitForSingleObject(stop, INFINITE);
    for (int i = 0; i < kEventClassCount; ++i) s.Services->CancelAsyncCall(s.StubSinks[i]);
    RarTrace(RAR_LEVEL_INFORMATION, RAR_TRACE_EVENTS, L"subscriptions cancelled");
  }
  s.ReleaseAll();
  SysFreeString(language);
  SysFreeString(name_space);
  CoUninitialize();
  return 0;
}

int Register(PVOID volatile* slot, PVOID callback, ULONGLONG address) {
  if (callback == nullptr || address == 0) return 0;
  InterlockedExchangePointer(slot, callback);
  InterlockedExchange64(&Rar().RemoteAddress, static_cast<LONG64>(address));
  return 1;
}

int Clear(PVOID volatile* slot) {
  InterlockedExchangePointer(slot, nullptr);
  return 1;
}

template <typename T>
PVOID AsSlot(T callback) {
  return reinterpret_cast<PVOID>(callback);
}

}  // namespace

int WINAPI InitWmiReportEvt() {
  RarOrodeDurorState& s = Rar();
  InterlockedExchange(&s.DiscoveredFlag, 0);
  s.StopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (s.StopEvent == nullptr) {
    RarTrace(RAR_LEVEL_ERROR, RAR_TRACE_EVENTS, L"no stop event: %lu", static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  s.ListenerThread = CreateThread(nullptr, 0, ListenerThread, s.StopEvent, 0, nullptr);
  if (s.ListenerThread == nullptr) {
    RarTrace(RAR_LEVEL_ERROR, RAR_TRACE_EVENTS, L"no listener thread: %lu", static_cast<unsigned long>(GetLastError()));
    CloseHandle(s.StopEvent);
    s.StopEvent = nullptr;
    return 1;
  }
  return 0;
}

int WINAPI ExitWmiReportEvt() {
  RarOrodeDurorState& s = Rar();
  if (s.StopEvent) SetEvent(s.StopEvent);
  if (s.ListenerThread) {
    WaitForSingleObject(s.ListenerThread, INFINITE);
    CloseHandle(s.ListenerThread);
    s.ListenerThread = nullptr;
  }
  if (s.StopEvent) {
    CloseHandle(s.StopEvent);
    s.StopEvent = nullptr;
  }
  ReleaseObjectPaths();
  return 0;
}

int WINAPI RegistAvrcpCTNotifyStringCallBack(AvrcpCTNotifyStringCallBack callback, ULONGLONG address) {
  return Register(&Rar().StringCallback, AsSlot(callback), address);
}
int WINAPI RegistAvrcpCTNotifyChangedCallBack(AvrcpCTNotifyChangedCallBack callback, ULONGLONG address) {
  return Register(&Rar().NotifyChangedCallback, AsSlot(callback), address);
}
int WINAPI RegistAvrcpCTNotSupportV14CallBack(AvrcpCTNotSupportV14CallBack callback, ULONGLONG address) {
  return Register(&Rar().NotSupportedCallback, AsSlot(callback), address);
}
int WINAPI RegistAvrcpCTPlyingPlayStatusCallBack(AvrcpCTPlyingPlayStatusCallBack callback, ULONGLONG address) {
  return Register(&Rar().PlayStatusCallback, AsSlot(callback), address);
}
int WINAPI RegistAvrcpCTAppSettingCallBack(AvrcpCTAppSettingCallBack callback, ULONGLONG address) {
  return Register(&Rar().AppSettingCallback, AsSlot(callback), address);
}
int WINAPI RegistAvrcpCTAppSettingSupportedValuesCallBack(AvrcpCTAppSettingSupportedValuesCallBack callback,
                                                          ULONGLONG address) {
  return Register(&Rar().SupportedValuesCallback, AsSlot(callback), address);
}
int WINAPI unRegistAvrcpCTNotifyStringCallBack() { return Clear(&Rar().StringCallback); }
int WINAPI unRegistAvrcpCTNotifyChangedCallBack() { return Clear(&Rar().NotifyChangedCallback); }
int WINAPI unRegistAvrcpCTPlyingPlayStatusCallBack() { return Clear(&Rar().PlayStatusCallback); }
