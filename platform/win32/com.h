// COM as the library uses it: apartments per thread, objects created by
// class ID from the classes the model's servers registered (in-process or
// local server), reference-counted interfaces, and the proxy blanket of a
// remote interface. The model has one apartment kind that matters, the
// multithreaded one: no marshalling, an interface is called on the thread
// that has it.
#pragma once

#include <functional>

#include "platform/win32/win_types.h"

#define STDMETHODCALLTYPE

using OLECHAR = WCHAR;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using REFGUID = const GUID&;
using RPC_AUTH_IDENTITY_HANDLE = void*;

// Apartment models of CoInitializeEx.
constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

// Server contexts of CoCreateInstance.
constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
constexpr DWORD CLSCTX_ALL = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

// Proxy blanket values.
constexpr DWORD RPC_C_AUTHN_NONE = 0;
constexpr DWORD RPC_C_AUTHN_WINNT = 10;
constexpr DWORD RPC_C_AUTHN_DEFAULT = 0xFFFFFFFF;
constexpr DWORD RPC_C_AUTHZ_NONE = 0;
constexpr DWORD RPC_C_AUTHN_LEVEL_DEFAULT = 0;
constexpr DWORD RPC_C_AUTHN_LEVEL_NONE = 1;
constexpr DWORD RPC_C_AUTHN_LEVEL_CONNECT = 2;
constexpr DWORD RPC_C_AUTHN_LEVEL_CALL = 3;
constexpr DWORD RPC_C_AUTHN_LEVEL_PKT = 4;
constexpr DWORD RPC_C_AUTHN_LEVEL_PKT_INTEGRITY = 5;
constexpr DWORD RPC_C_AUTHN_LEVEL_PKT_PRIVACY = 6;
constexpr DWORD RPC_C_IMP_LEVEL_DEFAULT = 0;
constexpr DWORD RPC_C_IMP_LEVEL_ANONYMOUS = 1;
constexpr DWORD RPC_C_IMP_LEVEL_IDENTIFY = 2;
constexpr DWORD RPC_C_IMP_LEVEL_IMPERSONATE = 3;
constexpr DWORD RPC_C_IMP_LEVEL_DELEGATE = 4;
constexpr DWORD EOAC_NONE = 0;

constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFF);
constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106);
constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110);

struct IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;

 protected:
  ~IUnknown() = default;
};
using LPUNKNOWN = IUnknown*;

extern const IID IID_IUnknown;

inline BOOL IsEqualGUID(REFGUID a, REFGUID b) { return a == b; }
#define IsEqualIID(a, b) IsEqualGUID((a), (b))
#define IsEqualCLSID(a, b) IsEqualGUID((a), (b))

// S_OK for the thread's first call, S_FALSE for a nested one of the same
// model, RPC_E_CHANGED_MODE when the thread is in the other model. Each
// successful call is matched by one CoUninitialize.
HRESULT WINAPI CoInitializeEx(LPVOID reserved, DWORD co_init);
void WINAPI CoUninitialize();
// CO_E_NOTINITIALIZED on a thread outside every apartment; REGDB_E_CLASSNOTREG
// when no server of the class runs in one of the contexts asked for.
HRESULT WINAPI CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID iid, LPVOID* object);
// E_NOINTERFACE when the interface is not a proxy of a remote object.
HRESULT WINAPI CoSetProxyBlanket(IUnknown* proxy, DWORD authn_service, DWORD authz_service,
                                 OLECHAR* server_principal, DWORD authn_level, DWORD imp_level,
                                 RPC_AUTH_IDENTITY_HANDLE auth_info, DWORD capabilities);

namespace platform::win32::com {

// A server's class: makes a new object answering iid, as a class factory's
// CreateInstance does.
using ClassFactory = std::function<HRESULT(REFIID iid, void** object)>;
// The model's servers register their classes (the WMI locator in-process,
// the unsecured apartment as a local server); a later registration replaces.
void register_class(const CLSID& clsid, DWORD contexts, ClassFactory factory);
void unregister_class(const CLSID& clsid);

// What a proxy of a remote interface records of CoSetProxyBlanket.
struct Blanket {
  DWORD authn_service = RPC_C_AUTHN_DEFAULT;
  DWORD authz_service = RPC_C_AUTHZ_NONE;
  DWORD authn_level = RPC_C_AUTHN_LEVEL_DEFAULT;
  DWORD imp_level = RPC_C_IMP_LEVEL_DEFAULT;
  bool set = false;
};

// The model's proxies derive from this so CoSetProxyBlanket reaches them.
class ProxyBlanket {
 public:
  virtual ~ProxyBlanket() = default;
  virtual void set_blanket(const Blanket& blanket) = 0;
};

// How deep the calling thread is in COM (0 outside every apartment).
int init_depth();
// Model objects of COM servers alive now (tests check nothing is left).
long live_objects();
// Every model COM object counts itself here.
void object_created();
void object_destroyed();

}  // namespace platform::win32::com
