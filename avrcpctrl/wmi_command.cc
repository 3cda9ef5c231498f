// The WMI command channel: each command is one call of WmiAvrcpCmd on an
// instance of the outside AVRCP driver's class AvrcpCtrlCmd, tried on the
// candidate instances RarOrodeDuror0..9 and then on the instance a query
// finds.
#include "avrcpctrl/rar_internal.h"

namespace {

// Digits of a 64-bit address in base 10 and the terminator.
constexpr size_t kAddressDigits = 21;

struct WorkingStrings {
  BSTR Namespace;
  BSTR ClassName;
  BSTR MethodName;
  BSTR AddressName;
  BSTR TypeName;
  BSTR ParameterName;
  BSTR Query;
  BSTR Language;
};

bool AllocWorkingStrings(WorkingStrings* w) {
  w->Namespace = SysAllocString(L"root\\wmi");
  w->ClassName = SysAllocString(L"AvrcpCtrlCmd");
  w->MethodName = SysAllocString(L"WmiAvrcpCmd");
  w->AddressName = SysAllocString(L"btAddr");
  w->TypeName = SysAllocString(L"cmdType");
  w->ParameterName = SysAllocString(L"cmdPara");
  w->Query = SysAllocString(L"Select * from AvrcpCtrlCmd");
  w->Language = SysAllocString(L"WQL");
  return w->Namespace && w->ClassName && w->MethodName && w->AddressName && w->TypeName && w->ParameterName &&
         w->Query && w->Language;
}

void FreeWorkingStrings(WorkingStrings* w) {
  SysFreeString(w->Namespace);
  SysFreeString(w->ClassName);
  SysFreeString(w->MethodName);
  SysFreeString(w->AddressName);
  SysFreeString(w->TypeName);
  SysFreeString(w->ParameterName);
  SysFreeString(w->Query);
  SysFreeString(w->Language);
}

template <typename T>
void ReleaseInterface(T** p) {
  if (*p) (*p)->Release();
  *p = nullptr;
}

void FormatDecimal(ULONGLONG value, wchar_t (&text)[kAddressDigits]) {
  wchar_t digits[kAddressDigits];
  size_t n = 0;
  do {
    digits[n++] = static_cast<wchar_t>(L'0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (size_t i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
  text[n] = 0;
}

HRESULT PutString(IWbemClassObject* in, BSTR name, const wchar_t* text, CIMTYPE type) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(text);
  if (v.bstrVal == nullptr) return WBEM_E_OUT_OF_MEMORY;
  const HRESULT hr = in->Put(name, 0, &v, type);
  VariantClear(&v);
  return hr;
}

HRESULT PutByte(IWbemClassObject* in, BSTR name, BYTE value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_UI1;
  v.bVal = value;
  const HRESULT hr = in->Put(name, 0, &v, CIM_UINT8);
  VariantClear(&v);
  return hr;
}

// The discovered path: the prefix, the instance name with its backslashes
// and double quotes escaped as an object path requires, the closing quote.
BSTR BuildDiscoveredPath(const wchar_t* name, UINT length) {
  static const wchar_t kPrefix[] = L"AvrcpCtrlCmd.InstanceName=\"";
  const UINT prefix = static_cast<UINT>(sizeof(kPrefix) / sizeof(kPrefix[0]) - 1);
  UINT escaped = 0;
  for (UINT i = 0; i < length; ++i) escaped += (name[i] == L'\\' || name[i] == L'"') ? 2 : 1;
  BSTR path = SysAllocStringLen(nullptr, prefix + escaped + 1);
  if (path == nullptr) return nullptr;
  UINT at = 0;
  for (UINT i = 0; i < prefix; ++i) path[at++] = kPrefix[i];
  for (UINT i = 0; i < length; ++i) {
    if (name[i] == L'\\' || name[i] == L'"') path[at++] = L'\\';
    path[at++] = name[i];
  }
  path[at++] = L'"';
  path[at] = 0;
  return path;
}

// Asks WMI for the driver's instances and keeps the first one's path.
HRESULT Discover(IWbemServices* services, const WorkingStrings& w) {
  RarOrodeDurorState& s = Rar();
  IEnumWbemClassObject* instances = nullptr;
  HRESULT hr = services->ExecQuery(w.Language, w.Query, WBEM_FLAG_RETURN_IMMEDIATELY, nullptr, &instances);
  if (FAILED(hr) || instances == nullptr) {
    RarTrace(RAR_LEVEL_ERROR, RAR_TRACE_COMMANDS, L"ExecQuery failed: 0x%08lX", Code(hr));
    return FAILED(hr) ? hr : static_cast<HRESULT>(WBEM_E_FAILED);
  }
  IWbemClassObject* instance = nullptr;
  ULONG returned = 0;
  hr = instances->Next(WBEM_INFINITE, 1, &instance, &returned);
  ReleaseInterface(&instances);
  if (returned == 0 || instance == nullptr) {
    RarTrace(RAR_LEVEL_ERROR, RAR_TRACE_COMMANDS, L"no AvrcpCtrlCmd instance: 0x%08lX", Code(hr));
    return WBEM_E_NOT_FOUND;
  }
  VARIANT name;
  VariantInit(&name);
  hr = instance->Get(L"InstanceName", 0, &name, nullptr, nullptr);
  ReleaseInterface(&instance);
  if (FAILED(hr) || name.vt != VT_BSTR || name.bstrVal == nullptr) {
    RarTrace(RAR_LEVEL_ERROR, RAR_TRACE_COMMANDS, L"InstanceName not read: 0x%08lX vt %u",
             Code(hr), static_cast<unsigned>(name.vt));
    VariantClear(&name);
    return FAILED(hr) ? hr : static_cast<HRESULT>(WBEM_E_TYPE_MISMATCH);
  }
  BSTR path = BuildDiscoveredPath(name.bstrVal, SysStringLen(name.bstrVal));
  VariantClear(&name);
  if (path == nullptr) {
    RarTrace(RAR_LEVEL_ERROR, RAR_TRACE_COMMANDS, L"no memory for the discovered path");
    return WBEM_E_OUT_OF_MEMORY;
  }
  SysFreeString(s.DiscoveredPath);
  s.DiscoveredPath = path;
  InterlockedExchange(&s.DiscoveredFlag, 1);
  RarTrace(RAR_LEVEL_INFORMATION, RAR_TRACE_COMMANDS, L"discovered %ls", path);
  return WBEM_S_NO_ERROR;
}

void RaiseInstanceIndex() {
  RarOrodeDurorState& s = Rar();
  // One past the last candidate is as far as the index has meaning.
  if (LoadLong(&s.InstanceIndex) < kCandidateCount) InterlockedIncrement(&s.InstanceIndex);
}

// Executes the method on the candidate instances from the stored index on,
// then on the discovered one; the outcome of the last call. A discovered
// path that answers that its instance does not exist is dropped; when it
// was found by an earlier command, one fresh query follows, and when the
// instance this command's own query found does not exist either, the
// command fails with that answer. So a command makes at most eleven calls:
// a device that went away answers so for every name it had, and the
// command must end rather than ask forever.
HRESULT ExecuteOnInstances(IWbemServices* services, IWbemClassObject* in, const WorkingStrings& w) {
  RarOrodeDurorState& s = Rar();
  bool discovered_here = false;
  for (;;) {
    const LONG index = LoadLong(&s.InstanceIndex);
    const bool on_discovered = LoadLong(&s.DiscoveredFlag) != 0 || index >= kCandidateCount;
    if (on_discovered && LoadLong(&s.DiscoveredFlag) == 0) {
      const HRESULT found = Discover(services, w);
      if (FAILED(found)) return found;
      discovered_here = true;
    }
    BSTR target = on_discovered ? s.DiscoveredPath : s.CandidatePaths[index];
    IWbemCallResult* call = nullptr;
    HRESULT hr = services->ExecMethod(target, w.MethodName, WBEM_FLAG_RETURN_IMMEDIATELY, nullptr, in, nullptr, &call);
    if (call == nullptr) {
      if (FAILED(hr)) {
        RarTrace(RAR_LEVEL_ERROR, RAR_TRACE_COMMANDS, L"ExecMethod on %ls failed: 0x%08lX", target,
                 Code(hr));
      }
      return hr;
    }
    IWbemClassObject* out = nullptr;
    hr = call->GetResultObject(WBEM_INFINITE, &out);
    ReleaseInterface(&out);
    ReleaseInterface(&call);
    if (hr != static_cast<HRESULT>(WBEM_E_NOT_FOUND)) {
      if (FAILED(hr)) {
        RarTrace(RAR_LEVEL_ERROR, RAR_TRACE_COMMANDS, L"WmiAvrcpCmd on %ls failed: 0x%08lX", target,
                 Code(hr));
      }
      return hr;
    }
    RarTrace(RAR_LEVEL_INFORMATION, RAR_TRACE_COMMANDS, L"no instance %ls", target);
    RaiseInstanceIndex();
    if (on_discovered) {
      InterlockedExchange(&s.DiscoveredFlag, 0);
      if (discovered_here) return WBEM_E_NOT_FOUND;
    }
  }
}

struct CommandObjects {
  IWbemLocator* Locator = nullptr;
  IWbemServices* Services = nullptr;
  IWbemClassObject* Class = nullptr;
  IWbemClassObject* InSignature = nullptr;
  IWbemClassObject* In = nullptr;

  void Release() {
    ReleaseInterface(&In);
    ReleaseInterface(&InSignature);
    ReleaseInterface(&Class);
    ReleaseInterface(&Services);
    ReleaseInterface(&Locator);
  }
};

// Steps up to the input instance with its three values; false after a traced failure.
bool PrepareCommand(CommandObjects* o, const WorkingStrings& w, BYTE cmd_type, BYTE cmd_para) {
  HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                reinterpret_cast<LPVOID*>(&o->Locator));
  if (hr != S_OK) {
    RarTrace(RAR_LEVEL_ERROR, RAR_TRACE_COMMANDS, L"no WMI locator: 0x%08lX", Code(hr));
    return false;
  }
  hr = o->Locator->ConnectServer(w.Namespace, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &o->Services);
  if (hr != WBEM_S_NO_ERROR) {
    RarTrace(RAR_LEVEL_ERROR, RAR_TRACE_COMMANDS, L"ConnectServer failed: 0x%08lX", Code(hr));
    return false;
  }
  hr = CoSetProxyBlanket(o->Services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_PKT,
                         RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
  if (FAILED(hr)) {
    RarTrace(RAR_LEVEL_ERROR, RAR_TRACE_COMMANDS, L"CoSetProxyBlanket failed: 0x%08lX", Code(hr));
    return false;
  }
  hr = o->Services->GetObject(w.ClassName, 0, nullptr, &o->Class, nullptr);
  if (FAILED(hr) || o->Class == nullptr) {
    RarTrace(RAR_LEVEL_ERROR, RAR_TRACE_COMMANDS, L"no class AvrcpCtrlCmd: 0x%08lX", Code(hr));
    return false;
  }
  hr = o->Class->GetMethod(w.MethodName, 0, &o->InSignature, nullptr);
  if (FAILED(hr) || o->InSignature == nullptr) {
    RarTrace(RAR_LEVEL_ERROR, RAR_TRACE_COMMANDS, L"no method WmiAvrcpCmd: 0x%08lX", Code(hr));
    return false;
  }
  hr = o->InSignature->SpawnInstance(0, &o->In);
  if (FAILED(hr) || o->In == nullptr) {
    RarTrace(RAR_LEVEL_ERROR, RAR_TRACE_COMMANDS, L"SpawnInstance failed: 0x%08lX", Code(hr));
    return false;
  }
  wchar_t address[kAddressDigits];
  FormatDecimal(static_cast<ULONGLONG>(InterlockedCompareExchange64(&Rar().RemoteAddress, 0, 0)), address);
  hr = PutString(o->In, w.AddressName, address, CIM_UINT64);
  if (SUCCEEDED(hr)) hr = PutByte(o->In, w.TypeName, cmd_type);
  if (SUCCEEDED(hr)) hr = PutByte(o->In, w.ParameterName, cmd_para);
  if (FAILED(hr)) {
    RarTrace(RAR_LEVEL_ERROR, RAR_TRACE_COMMANDS, L"Put failed: 0x%08lX", Code(hr));
    return false;
  }
  return true;
}

}  // namespace

int WmiAvrcpCommand(BYTE cmd_type, BYTE cmd_para) {
  if (LoadLong(&Rar().PathsReady) == 0) {
    RarTrace(RAR_LEVEL_ERROR, RAR_TRACE_COMMANDS, L"command %u after the object paths were released",
             static_cast<unsigned>(cmd_type));
    return 1;
  }
  WorkingStrings w{};
  if (!AllocWorkingStrings(&w)) {
    RarTrace(RAR_LEVEL_ERROR, RAR_TRACE_COMMANDS, L"no memory for the working strings");
    FreeWorkingStrings(&w);
    return 1;
  }
  const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(init)) {
    RarTrace(RAR_LEVEL_ERROR, RAR_TRACE_COMMANDS, L"CoInitializeEx failed: 0x%08lX", Code(init));
    FreeWorkingStrings(&w);
    return 1;
  }
  CommandObjects o;
  int result = 1;
  if (PrepareCommand(&o, w, cmd_type, cmd_para)) {
    const HRESULT outcome = ExecuteOnInstances(o.Services, o.In, w);
    result = outcome == static_cast<HRESULT>(WBEM_S_NO_ERROR) ? 0 : 1;
    RarTrace(result == 0 ? RAR_LEVEL_INFORMATION : RAR_LEVEL_ERROR, RAR_TRACE_COMMANDS,
             L"command %u parameter %u: 0x%08lX", static_cast<unsigned>(cmd_type), static_cast<unsigned>(cmd_para),
             Code(outcome));
  }
  o.Release();
  CoUninitialize();
  FreeWorkingStrings(&w);
  return result;
}
