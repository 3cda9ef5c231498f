// WMI through COM as the library uses it: the locator (an in-process
// server), namespaces reached by ConnectServer, class objects and instances
// with CIM-typed properties, methods executed semi-synchronously with a call
// result, WQL queries with an enumerator, asynchronous event queries whose
// sinks WMI calls on its own threads (several at once), and the unsecured
// apartment (a local server) that gives a sink a stub WMI can call.
//
// The interfaces declare the methods the system calls. Providers (the
// virtual world's drivers) serve classes and fire events through the
// platform::win32::wmi functions below.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/win32/com.h"
#include "platform/win32/oleauto.h"

using CIMTYPE = long;
enum CIMTYPE_ENUMERATION : long {
  CIM_ILLEGAL = 0xFFF,
  CIM_EMPTY = 0,
  CIM_SINT8 = 16,
  CIM_UINT8 = 17,
  CIM_SINT16 = 2,
  CIM_UINT16 = 18,
  CIM_SINT32 = 3,
  CIM_UINT32 = 19,
  CIM_SINT64 = 20,
  CIM_UINT64 = 21,
  CIM_REAL32 = 4,
  CIM_REAL64 = 5,
  CIM_BOOLEAN = 11,
  CIM_STRING = 8,
  CIM_DATETIME = 101,
  CIM_REFERENCE = 102,
  CIM_CHAR16 = 103,
  CIM_OBJECT = 13,
  CIM_FLAG_ARRAY = 0x2000,
};

enum WBEM_GENERIC_FLAG_TYPE : long {
  WBEM_FLAG_RETURN_WBEM_COMPLETE = 0,
  WBEM_FLAG_RETURN_IMMEDIATELY = 0x10,
  WBEM_FLAG_FORWARD_ONLY = 0x20,
  WBEM_FLAG_NO_ERROR_OBJECT = 0x40,
  WBEM_FLAG_SEND_STATUS = 0x80,
};

enum WBEM_TIMEOUT_TYPE : unsigned long {
  WBEM_NO_WAIT = 0,
  WBEM_INFINITE = 0xFFFFFFFF,
};

enum WBEM_STATUS_TYPE : long {
  WBEM_STATUS_COMPLETE = 0,
  WBEM_STATUS_REQUIREMENTS = 1,
  WBEM_STATUS_PROGRESS = 2,
};

// Status codes: an enumeration, as the OS's headers have it, so comparing an
// HRESULT with one takes a cast.
enum WBEMSTATUS : unsigned int {
  WBEM_S_NO_ERROR = 0,
  WBEM_S_FALSE = 1,
  WBEM_S_TIMEDOUT = 0x40004,
  WBEM_E_FAILED = 0x80041001,
  WBEM_E_NOT_FOUND = 0x80041002,
  WBEM_E_ACCESS_DENIED = 0x80041003,
  WBEM_E_PROVIDER_FAILURE = 0x80041004,
  WBEM_E_TYPE_MISMATCH = 0x80041005,
  WBEM_E_OUT_OF_MEMORY = 0x80041006,
  WBEM_E_INVALID_PARAMETER = 0x80041008,
  WBEM_E_NOT_AVAILABLE = 0x80041009,
  WBEM_E_INVALID_NAMESPACE = 0x8004100E,
  WBEM_E_INVALID_CLASS = 0x80041010,
  WBEM_E_INVALID_OPERATION = 0x80041016,
  WBEM_E_INVALID_QUERY = 0x80041017,
  WBEM_E_INVALID_QUERY_TYPE = 0x80041018,
  WBEM_E_READ_ONLY = 0x80041024,
  WBEM_E_INVALID_METHOD = 0x8004102E,
  WBEM_E_CALL_CANCELLED = 0x80041032,
  WBEM_E_INVALID_OBJECT_PATH = 0x8004103A,
};

struct IWbemContext;
struct IWbemServices;

struct IWbemClassObject : public IUnknown {
  // System properties: __CLASS (the class name) and __GENUS (1 class, 2 instance).
  virtual HRESULT STDMETHODCALLTYPE Get(LPCWSTR name, long flags, VARIANT* value, CIMTYPE* type, long* flavor) = 0;
  // On an instance the property must exist; type is 0 or the property's own.
  virtual HRESULT STDMETHODCALLTYPE Put(LPCWSTR name, long flags, VARIANT* value, CIMTYPE type) = 0;
  virtual HRESULT STDMETHODCALLTYPE Clone(IWbemClassObject** copy) = 0;
  virtual HRESULT STDMETHODCALLTYPE SpawnInstance(long flags, IWbemClassObject** instance) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMethod(LPCWSTR name, long flags, IWbemClassObject** in_signature,
                                              IWbemClassObject** out_signature) = 0;
};

struct IWbemCallResult : public IUnknown {
  // WBEM_S_TIMEDOUT while the call runs; then the call's status, and its
  // result object when it succeeded.
  virtual HRESULT STDMETHODCALLTYPE GetResultObject(long timeout, IWbemClassObject** result) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetResultString(long timeout, BSTR* result) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetResultServices(long timeout, IWbemServices** services) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCallStatus(long timeout, long* status) = 0;
};

struct IEnumWbemClassObject : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
  // WBEM_S_FALSE when fewer than count objects were returned.
  virtual HRESULT STDMETHODCALLTYPE Next(long timeout, ULONG count, IWbemClassObject** objects,
                                         ULONG* returned) = 0;
};

struct IWbemObjectSink : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Indicate(long object_count, IWbemClassObject** objects) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetStatus(long flags, HRESULT result, BSTR text, IWbemClassObject* object) = 0;
};

struct IWbemServices : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetObject(const BSTR path, long flags, IWbemContext* context,
                                              IWbemClassObject** object, IWbemCallResult** call_result) = 0;
  virtual HRESULT STDMETHODCALLTYPE ExecQuery(const BSTR language, const BSTR query, long flags,
                                              IWbemContext* context, IEnumWbemClassObject** enumerator) = 0;
  virtual HRESULT STDMETHODCALLTYPE ExecNotificationQueryAsync(const BSTR language, const BSTR query, long flags,
                                                               IWbemContext* context, IWbemObjectSink* sink) = 0;
  virtual HRESULT STDMETHODCALLTYPE ExecMethod(const BSTR path, const BSTR method, long flags, IWbemContext* context,
                                               IWbemClassObject* in_params, IWbemClassObject** out_params,
                                               IWbemCallResult** call_result) = 0;
  virtual HRESULT STDMETHODCALLTYPE CancelAsyncCall(IWbemObjectSink* sink) = 0;
};

struct IWbemLocator : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE ConnectServer(const BSTR network_resource, const BSTR user, const BSTR password,
                                                  const BSTR locale, long security_flags, const BSTR authority,
                                                  IWbemContext* context, IWbemServices** services) = 0;
};

struct IUnsecuredApartment : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateObjectStub(IUnknown* object, IUnknown** stub) = 0;
};

extern const CLSID CLSID_WbemLocator;
extern const CLSID CLSID_UnsecuredApartment;
extern const IID IID_IWbemLocator;
extern const IID IID_IWbemServices;
extern const IID IID_IWbemClassObject;
extern const IID IID_IWbemCallResult;
extern const IID IID_IEnumWbemClassObject;
extern const IID IID_IWbemObjectSink;
extern const IID IID_IUnsecuredApartment;

namespace platform::win32::wmi {

// A CIM-typed value as providers give and receive it. Integers of every
// width are held in `number` (uint64 as its bits); arrays of integers in
// `numbers`.
struct Value {
  CIMTYPE type = CIM_STRING;  // with CIM_FLAG_ARRAY for an array
  bool null = true;
  int64_t number = 0;
  std::wstring text;
  std::vector<int64_t> numbers;

  static Value Null(CIMTYPE type);
  static Value U8(uint8_t v);
  static Value S8(int8_t v);
  static Value U16(uint16_t v);
  static Value U32(uint32_t v);
  static Value S32(int32_t v);
  static Value U64(uint64_t v);
  static Value Boolean(bool v);
  static Value String(std::wstring v);
  static Value U8Array(const std::vector<uint8_t>& v);
  static Value Array(CIMTYPE element, std::vector<int64_t> v);
  bool operator==(const Value&) const = default;
};

struct Property {
  std::wstring name;
  Value value;
};
using Properties = std::vector<Property>;

// Property names compare without regard to case, as WMI's do.
const Value* find(const Properties& properties, const std::wstring& name);

struct MethodDef {
  std::wstring name;
  Properties in;   // the in-signature: names and types (values null)
  Properties out;
};

struct ClassDef {
  std::wstring name;
  std::wstring key;       // the key property, a string
  Properties properties;  // the key among them
  std::vector<MethodDef> methods;
};

// Who called, as a provider sees it.
struct CallContext {
  DWORD process_id = 0;
  std::wstring account;
  com::Blanket blanket;  // of the caller's services proxy
};

// The instance provider of a class.
class Provider {
 public:
  virtual ~Provider() = default;
  // The key values of the instances that exist now.
  virtual std::vector<std::wstring> instances() = 0;
  // A method of the instance with that key, on a WMI thread; it may wait on
  // the platform clock. WBEM_E_NOT_FOUND for a key it does not have.
  virtual HRESULT exec_method(const CallContext& caller, const std::wstring& key, const std::wstring& method,
                              const Properties& in, Properties* out) = 0;
};

// Namespaces root\cimv2 and root\wmi exist from the start; others can be added.
void add_namespace(const std::wstring& name);
// A class with its provider (replacing one of the same name).
void add_class(const std::wstring& name_space, ClassDef def, std::shared_ptr<Provider> provider);
// A class that event queries can select; its events carry what fire_event gives.
void add_event_class(const std::wstring& name_space, const std::wstring& name);
void remove_class(const std::wstring& name_space, const std::wstring& name);

// An event of class `cls` with exactly these properties (a "__CLASS" among
// them stands in for the class name) to every subscription selecting the
// class: each delivery on a WMI thread of its own in the subscriber's
// process, so events fired together are delivered at once.
void fire_event(const std::wstring& name_space, const std::wstring& cls, Properties properties);
// Several objects in one delivery.
void fire_events(const std::wstring& name_space, const std::wstring& cls, std::vector<Properties> objects);

// A new instance object holding these properties (for a fuzz target that
// calls a sink directly); the caller releases it.
IWbemClassObject* make_instance(const std::wstring& cls, const Properties& properties);

struct Subscription {
  std::wstring name_space;
  std::wstring cls;
  DWORD process_id;
  long flags;
  com::Blanket blanket;
};
std::vector<Subscription> subscriptions();

// Every subscription dropped (their sinks released), classes and namespaces
// back to the start: a new world. No delivery may be running.
void reset();

}  // namespace platform::win32::wmi
