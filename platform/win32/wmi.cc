/*
 * Models the WMI service and its COM client interfaces. Providers register classes in a
 * process-wide Service; a client goes from Locator to a Services proxy, which looks classes up
 * there by folded name and either builds ClassObjects or calls the provider. Events travel the
 * other way: a subscription stores the client's sink, and Deliver sends each batch to the matching
 * sinks on threads of their own. The service lock guards namespaces and subscriptions, and is not
 * held while providers or sinks are called. Whoever takes a subscription out of the list must
 * release its sink.
 */
#include "platform/win32/wmi.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cwctype>
#include <map>
#include <mutex>
#include <optional>

#include "platform/kernel/clock.h"
#include "platform/win32/process.h"
#include "platform/win32/wait_signal.h"

const CLSID CLSID_WbemLocator = {0x4590F811, 0x1D3A, 0x11D0, {0x89, 0x1F, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
const CLSID CLSID_UnsecuredApartment = {0x49BD2028, 0x1523, 0x11D1, {0xAD, 0x79, 0x00, 0xC0, 0x4F, 0xD8, 0xFD, 0xFF}};
const IID IID_IWbemLocator = {0xDC12A687, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
const IID IID_IWbemServices = {0x9556DC99, 0x828C, 0x11CF, {0xA3, 0x7E, 0x00, 0xAA, 0x00, 0x32, 0x40, 0xC7}};
const IID IID_IWbemClassObject = {0xDC12A681, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
const IID IID_IWbemCallResult = {0x44ACA675, 0xE8FC, 0x11D0, {0xA0, 0x7C, 0x00, 0xC0, 0x4F, 0xB6, 0x88, 0x20}};
const IID IID_IEnumWbemClassObject = {0x027947E1, 0xD731, 0x11CE, {0xA3, 0x57, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
const IID IID_IWbemObjectSink = {0x7C857801, 0x7381, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
const IID IID_IUnsecuredApartment = {0x1CFABA8C, 0x1523, 0x11D1, {0xAD, 0x79, 0x00, 0xC0, 0x4F, 0xD8, 0xFD, 0xFF}};

namespace platform::win32::wmi {

namespace {

using platform::win32::detail::WaitSignal;

// Lower-cases one character at a time. The result serves as the key of the namespace and class
// maps, so lookups must fold the name as registrations do.
std::wstring Fold(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

bool SameName(const std::wstring& a, const std::wstring& b) { return Fold(a) == Fold(b); }

// A COM object of the model: reference counted, answering IUnknown and its
// one interface.
template <typename I>
class Object : public I {
 public:
  Object() { com::object_created(); }
  virtual ~Object() { com::object_destroyed(); }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == own_iid()) {
      AddRef();
      *out = static_cast<I*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return refs_.fetch_add(1) + 1; }
  ULONG STDMETHODCALLTYPE Release() override {
    // fetch_sub returns the count before the step, so of several threads releasing at once just
    // one sees it reach zero and deletes. The object may be gone after this line, hence the local
    // n.
    const ULONG n = refs_.fetch_sub(1) - 1;
    if (n == 0) delete this;
    return n;
  }

 protected:
  virtual const IID& own_iid() const = 0;

 private:
  std::atomic<ULONG> refs_{1};
};

// No value means wait without limit. That covers negative timeouts and also 0xFFFFFFFF, which is a
// positive number where long has 64 bits. Others become nanoseconds: 250 ms gives 250 * kNsPerMs.
std::optional<int64_t> TimeoutOf(long timeout) {
  if (timeout < 0 || static_cast<unsigned long>(timeout) == 0xFFFFFFFFul) return std::nullopt;
  return static_cast<int64_t>(timeout) * platform::kNsPerMs;
}

// Values and variants, by WMI's rules: uint8 travels as VT_UI1, sint8 and
// sint16 as VT_I2, uint16 and the 32-bit types as VT_I4, 64-bit integers as
// decimal strings.
CIMTYPE Base(CIMTYPE t) { return t & ~static_cast<CIMTYPE>(CIM_FLAG_ARRAY); }

bool IsIntegerType(CIMTYPE t) {
  switch (Base(t)) {
    case CIM_SINT8:
    case CIM_UINT8:
    case CIM_SINT16:
    case CIM_UINT16:
    case CIM_SINT32:
    case CIM_UINT32:
    case CIM_SINT64:
    case CIM_UINT64: return true;
    default: return false;
  }
}

VARTYPE VariantTypeOf(CIMTYPE t) {
  switch (Base(t)) {
    case CIM_UINT8: return VT_UI1;
    case CIM_SINT8:
    case CIM_SINT16: return VT_I2;
    case CIM_UINT16:
    case CIM_SINT32:
    case CIM_UINT32: return VT_I4;
    case CIM_SINT64:
    case CIM_UINT64:
    case CIM_STRING:
    case CIM_DATETIME:
    case CIM_REFERENCE: return VT_BSTR;
    case CIM_BOOLEAN: return VT_BOOL;
    default: return VT_NULL;
  }
}

// The range of an integer CIM type.
bool InRange(CIMTYPE t, __int128 n) {
  // 128 bits hold the signed and the unsigned 64-bit range at once. 18446744073709551615 therefore
  // passes for CIM_UINT64 and is refused for CIM_SINT64, where a 64-bit argument would have turned
  // it into -1.
  switch (Base(t)) {
    case CIM_SINT8: return n >= -128 && n <= 127;
    case CIM_UINT8: return n >= 0 && n <= 255;
    case CIM_SINT16: return n >= -32768 && n <= 32767;
    case CIM_UINT16: return n >= 0 && n <= 65535;
    case CIM_SINT32: return n >= INT32_MIN && n <= INT32_MAX;
    case CIM_UINT32: return n >= 0 && n <= UINT32_MAX;
    case CIM_SINT64: return n >= INT64_MIN && n <= INT64_MAX;
    case CIM_UINT64: return n >= 0 && n <= UINT64_MAX;
    default: return false;
  }
}

// The number arrives as a signed 64-bit pattern and is cut to the variant's width. A CIM_UINT32 of
// 4294967295 appears in lVal as -1, and the reader casts it back to unsigned. The string types use
// text instead.
HRESULT ScalarToVariant(CIMTYPE t, int64_t number, const std::wstring& text, VARIANT* out) {
  const VARTYPE vt = VariantTypeOf(t);
  out->vt = vt;
  switch (vt) {
    case VT_UI1: out->bVal = static_cast<BYTE>(number); return S_OK;
    case VT_I2: out->iVal = static_cast<SHORT>(number); return S_OK;
    case VT_I4: out->lVal = static_cast<LONG>(number); return S_OK;
    case VT_BOOL: out->boolVal = number ? VARIANT_TRUE : VARIANT_FALSE; return S_OK;
    case VT_BSTR: {
      std::wstring s = text;
      // Stored unsigned values above INT64_MAX look negative; the cast restores them, so a stored
      // -1 prints as 18446744073709551615.
      if (Base(t) == CIM_UINT64) s = std::to_wstring(static_cast<uint64_t>(number));
      if (Base(t) == CIM_SINT64) s = std::to_wstring(number);
      out->bstrVal = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
      if (out->bstrVal == nullptr) {
        // Leaves no variant that claims to own a string.
        out->vt = VT_EMPTY;
        return WBEM_E_OUT_OF_MEMORY;
      }
      return S_OK;
    }
    default: out->vt = VT_NULL; return S_OK;
  }
}

HRESULT ToVariant(const Value& v, VARIANT* out) {
  VariantInit(out);
  if (v.null) {
    out->vt = VT_NULL;
    return S_OK;
  }
  if ((v.type & CIM_FLAG_ARRAY) == 0) return ScalarToVariant(v.type, v.number, v.text, out);
  const VARTYPE et = VariantTypeOf(v.type);
  // An element type without a variant form gives a null variant and success, as the scalar case
  // does.
  if (et == VT_NULL) {
    out->vt = VT_NULL;
    return S_OK;
  }
  SAFEARRAY* a = SafeArrayCreateVector(et, 0, static_cast<ULONG>(v.numbers.size()));
  if (a == nullptr) return WBEM_E_OUT_OF_MEMORY;
  for (size_t i = 0; i < v.numbers.size(); ++i) {
    VARIANT e;
    VariantInit(&e);
    ScalarToVariant(Base(v.type), v.numbers[i], L"", &e);
    switch (et) {
      case VT_UI1: static_cast<BYTE*>(a->pvData)[i] = e.bVal; break;
      case VT_I2: static_cast<SHORT*>(a->pvData)[i] = e.iVal; break;
      case VT_I4: static_cast<LONG*>(a->pvData)[i] = e.lVal; break;
      case VT_BOOL: static_cast<VARIANT_BOOL*>(a->pvData)[i] = e.boolVal; break;
      case VT_BSTR:
        // The array now owns the string. Marking e empty keeps the VariantClear below from freeing
        // it a second time.
        static_cast<BSTR*>(a->pvData)[i] = e.bstrVal;
        e.vt = VT_EMPTY;
        break;
      default: break;
    }
    VariantClear(&e);
  }
  out->vt = static_cast<VARTYPE>(VT_ARRAY | et);
  out->parray = a;
  return S_OK;
}

// The integer of a variant of an integer type, or of a decimal string.
bool IntegerOfVariant(const VARIANT& v, bool strings, __int128* n) {
  switch (v.vt) {
    case VT_I1: *n = v.cVal; return true;
    case VT_UI1: *n = v.bVal; return true;
    case VT_I2: *n = v.iVal; return true;
    case VT_UI2: *n = v.uiVal; return true;
    case VT_I4: *n = v.lVal; return true;
    case VT_UI4: *n = v.ulVal; return true;
    case VT_INT: *n = v.intVal; return true;
    case VT_UINT: *n = v.uintVal; return true;
    case VT_I8: *n = v.llVal; return true;
    case VT_UI8: *n = v.ullVal; return true;
    case VT_BSTR: {
      if (!strings || v.bstrVal == nullptr) return false;
      const UINT len = SysStringLen(v.bstrVal);
      // Twenty characters are enough for both extremes, 18446744073709551615 and
      // -9223372036854775808. The limit also keeps the 128-bit sum below from overflowing.
      if (len == 0 || len > 20) return false;
      size_t i = 0;
      bool negative = false;
      if (v.bstrVal[0] == L'-') {
        negative = true;
        i = 1;
        // A minus sign needs at least one digit after it.
        if (len == 1) return false;
      }
      __int128 x = 0;
      for (; i < len; ++i) {
        if (v.bstrVal[i] < L'0' || v.bstrVal[i] > L'9') return false;
        x = x * 10 + (v.bstrVal[i] - L'0');
      }
      *n = negative ? -x : x;
      return true;
    }
    default: return false;
  }
}

// What Put stores for a property of type t.
HRESULT FromVariant(const VARIANT* v, CIMTYPE t, Value* out) {
  Value r = Value::Null(t);
  if (v == nullptr || v->vt == VT_NULL || v->vt == VT_EMPTY) {
    *out = r;
    return S_OK;
  }
  // Decimal strings are accepted for 64-bit integers only, matching how they are handed out: "42"
  // is a mismatch for a CIM_UINT32.
  const bool wide = Base(t) == CIM_UINT64 || Base(t) == CIM_SINT64;
  if (t & CIM_FLAG_ARRAY) {
    // Array properties take integer elements; arrays of strings or booleans are refused.
    if ((v->vt & VT_ARRAY) == 0 || v->parray == nullptr || !IsIntegerType(t)) return WBEM_E_TYPE_MISMATCH;
    VARTYPE et = 0;
    SafeArrayGetVartype(v->parray, &et);
    const ULONG n = v->parray->rgsabound[0].cElements;
    for (ULONG i = 0; i < n; ++i) {
      VARIANT e;
      VariantInit(&e);
      e.vt = et;
      const char* p = static_cast<const char*>(v->parray->pvData) + static_cast<size_t>(i) * v->parray->cbElements;
      // The members of the variant's union share one address, so the raw element bytes can be read
      // back through the member that et names. The minimum keeps an element larger than 8 bytes
      // from running past llVal.
      std::memcpy(&e.llVal, p, std::min<size_t>(v->parray->cbElements, sizeof(e.llVal)));
      __int128 x = 0;
      // A string element is refused first, since its bytes are a pointer and not a number. One bad
      // element fails the whole array.
      if (et == VT_BSTR || !IntegerOfVariant(e, false, &x) || !InRange(t, x)) return WBEM_E_TYPE_MISMATCH;
      // A CIM_UINT64 above INT64_MAX is kept as its bit pattern and turned back when it is read.
      r.numbers.push_back(static_cast<int64_t>(x));
    }
    r.null = false;
    *out = r;
    return S_OK;
  }
  if (IsIntegerType(t)) {
    __int128 x = 0;
    if (!IntegerOfVariant(*v, wide, &x) || !InRange(t, x)) return WBEM_E_TYPE_MISMATCH;
    r.number = static_cast<int64_t>(x);
  } else if (Base(t) == CIM_STRING || Base(t) == CIM_DATETIME || Base(t) == CIM_REFERENCE) {
    if (v->vt != VT_BSTR) return WBEM_E_TYPE_MISMATCH;
    // The length comes from the BSTR and not from a terminator, so embedded nulls survive. A null
    // BSTR has length 0 and gives an empty string.
    r.text.assign(v->bstrVal ? v->bstrVal : L"", SysStringLen(v->bstrVal));
  } else if (Base(t) == CIM_BOOLEAN) {
    if (v->vt != VT_BOOL) return WBEM_E_TYPE_MISMATCH;
    r.number = v->boolVal ? 1 : 0;
  } else {
    return WBEM_E_TYPE_MISMATCH;
  }
  r.null = false;
  *out = r;
  return S_OK;
}

// One type for class definitions, instances and method parameter sets; is_class_ decides whether
// properties can be added and instances spawned. Name and methods are const, so the lock is there
// for properties_ alone.
class ClassObject final : public Object<IWbemClassObject> {
 public:
  ClassObject(std::wstring cls, bool is_class, Properties properties, std::vector<MethodDef> methods = {})
      : class_name_(std::move(cls)),
        is_class_(is_class),
        properties_(std::move(properties)),
        methods_(std::move(methods)) {}

  HRESULT STDMETHODCALLTYPE Get(LPCWSTR name, long, VARIANT* value, CIMTYPE* type, long* flavor) override {
    if (name == nullptr) return WBEM_E_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(lock_);
    // Points into properties_, so the lock must stay held until the value has been converted.
    const Value* found = find(properties_, name);
    Value system;
    // The system names are answered after the real properties, from a temporary that lives until
    // the return.
    if (found == nullptr && SameName(name, L"__CLASS")) {
      system = Value::String(class_name_);
      found = &system;
    } else if (found == nullptr && SameName(name, L"__GENUS")) {
      // 1 marks a class and 2 an instance.
      system = Value::S32(is_class_ ? 1 : 2);
      found = &system;
    }
    if (found == nullptr) return WBEM_E_NOT_FOUND;
    if (type) *type = found->type;
    if (flavor) *flavor = 0;
    // A caller may pass no value to learn just the type, or whether the property exists.
    if (value) return ToVariant(*found, value);
    return WBEM_S_NO_ERROR;
  }

  HRESULT STDMETHODCALLTYPE Put(LPCWSTR name, long, VARIANT* value, CIMTYPE type) override {
    if (name == nullptr || name[0] == 0) return WBEM_E_INVALID_PARAMETER;
    if (name[0] == L'_' && name[1] == L'_') return WBEM_E_READ_ONLY;
    std::lock_guard<std::mutex> guard(lock_);
    for (Property& p : properties_) {
      if (!SameName(p.name, name)) continue;
      // Type 0 means "as declared". A type that is given must match exactly, array flag included.
      if (type != 0 && type != p.value.type) return WBEM_E_TYPE_MISMATCH;
      Value v;
      // Converted into a temporary first, so a refused value leaves the old one in place.
      const HRESULT hr = FromVariant(value, p.value.type, &v);
      if (FAILED(hr)) return hr;
      p.value = v;
      return WBEM_S_NO_ERROR;
    }
    // A name not found adds a property to a class, provided the type is given; an instance is
    // bound to the properties it was made with.
    if (!is_class_ || type == 0) return WBEM_E_NOT_FOUND;
    Value v;
    const HRESULT hr = FromVariant(value, type, &v);
    if (FAILED(hr)) return hr;
    properties_.push_back({name, v});
    return WBEM_S_NO_ERROR;
  }

  HRESULT STDMETHODCALLTYPE Clone(IWbemClassObject** copy) override {
    if (copy == nullptr) return WBEM_E_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(lock_);
    *copy = new ClassObject(class_name_, is_class_, properties_, methods_);
    return WBEM_S_NO_ERROR;
  }

  HRESULT STDMETHODCALLTYPE SpawnInstance(long, IWbemClassObject** instance) override {
    if (instance == nullptr) return WBEM_E_INVALID_PARAMETER;
    *instance = nullptr;
    std::lock_guard<std::mutex> guard(lock_);
    if (!is_class_) return WBEM_E_INVALID_OPERATION;
    Properties blank = properties_;
    // The instance takes over names and types but no values: each property starts as a typed null.
    // Methods stay with the class.
    for (Property& p : blank) p.value = Value::Null(p.value.type);
    *instance = new ClassObject(class_name_, false, std::move(blank));
    return WBEM_S_NO_ERROR;
  }

  HRESULT STDMETHODCALLTYPE GetMethod(LPCWSTR name, long, IWbemClassObject** in_signature,
                                      IWbemClassObject** out_signature) override {
    if (in_signature) *in_signature = nullptr;
    if (out_signature) *out_signature = nullptr;
    if (name == nullptr) return WBEM_E_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(lock_);
    for (const MethodDef& m : methods_) {
      if (!SameName(m.name, name)) continue;
      // Built as a class and not an instance, so the client can call SpawnInstance on it and fill
      // in the arguments. Each call hands out a fresh object with one reference for the caller.
      if (in_signature) *in_signature = new ClassObject(L"__PARAMETERS", true, m.in);
      if (out_signature) *out_signature = new ClassObject(L"__PARAMETERS", true, m.out);
      return WBEM_S_NO_ERROR;
    }
    return WBEM_E_NOT_FOUND;
  }

  // Returns a copy, so the caller can walk it while other threads call Put.
  Properties properties() {
    std::lock_guard<std::mutex> guard(lock_);
    return properties_;
  }

 protected:
  const IID& own_iid() const override { return IID_IWbemClassObject; }

 private:
  std::mutex lock_;
  const std::wstring class_name_;
  const bool is_class_;
  Properties properties_;
  const std::vector<MethodDef> methods_;
};

// The WMI service's state: namespaces with their classes, and the event
// subscriptions of every client.
struct ClassEntry {
  ClassDef def;
  std::shared_ptr<Provider> provider;
  bool event = false;
};

// Owns one reference on sink, but copying an entry does not add another. has_process tells a
// subscriber that had no process from one whose process is gone, as the weak pointer yields null
// in both cases.
struct SubscriptionEntry {
  Subscription info;
  std::wstring folded_cls;
  bool has_process;
  std::weak_ptr<Process> process;
  IWbemObjectSink* sink;
};

struct Service {
  std::mutex lock;
  std::map<std::wstring, std::map<std::wstring, ClassEntry>> namespaces;  // folded names
  std::vector<SubscriptionEntry> subscriptions;
};

Service& service() {
  // Never destroyed, so threads still running at program exit find it intact.
  static Service* s = new Service;
  return *s;
}

// Brings the spellings of one namespace to a single map key. Slashes are turned first so that the
// local-machine prefix has one form to test: //./ROOT/WMI/ becomes \\.\ROOT\WMI\, loses four
// characters in front and the trailing backslash, and ends as root\wmi.
std::wstring NormaliseNamespace(std::wstring n) {
  for (auto& c : n) {
    if (c == L'/') c = L'\\';
  }
  if (n.starts_with(L"\\\\.\\")) n = n.substr(4);
  while (!n.empty() && n.back() == L'\\') n.pop_back();
  return Fold(n);
}

// Indexing creates an empty namespace where there is none and leaves an existing one as it is. The
// caller holds the lock, except that nothing here takes it.
void DefaultNamespacesLocked(Service& s) {
  s.namespaces[L"root\\cimv2"];
  s.namespaces[L"root\\wmi"];
}

// Expects ns already normalised, and folds cls itself. It returns a copy, whose shared pointer
// keeps the provider alive, so the caller can go on without the lock even if the class is removed
// meanwhile.
std::optional<ClassEntry> FindClass(const std::wstring& ns, const std::wstring& cls) {
  Service& s = service();
  std::lock_guard<std::mutex> guard(s.lock);
  auto n = s.namespaces.find(ns);
  if (n == s.namespaces.end()) return std::nullopt;
  auto c = n->second.find(Fold(cls));
  if (c == n->second.end()) return std::nullopt;
  return c->second;
}

// "Class", "Class.Key=\"value\"", "Class=\"value\"" or "Class.Key=value";
// inside quotes a backslash escapes the next character.
struct ObjectPath {
  // key_name stays empty in the form Class="value", which KeyMatches then accepts for whatever key
  // the class has.
  std::wstring cls;
  bool has_key = false;
  std::wstring key_name;
  std::wstring key_value;
};

bool IsNameChar(wchar_t c) { return std::iswalnum(c) || c == L'_'; }

// Foo.Id="a\"b" gives class Foo, key name Id and value a"b. A bare Foo is valid with has_key
// false; "Foo." and "Foo.Id" fail for want of a name or a value. On failure path may be partly
// filled, so callers must not use it.
bool ParsePath(const wchar_t* text, ObjectPath* path) {
  if (text == nullptr) return false;
  std::wstring p(text);
  size_t i = 0;
  while (i < p.size() && IsNameChar(p[i])) ++i;
  if (i == 0) return false;
  path->cls = p.substr(0, i);
  if (i == p.size()) return true;
  if (p[i] == L'.') {
    const size_t start = ++i;
    while (i < p.size() && IsNameChar(p[i])) ++i;
    if (i == start) return false;
    path->key_name = p.substr(start, i - start);
  }
  if (i >= p.size() || p[i] != L'=') return false;
  ++i;
  path->has_key = true;
  if (i < p.size() && p[i] == L'"') {
    ++i;
    std::wstring value;
    for (;;) {
      if (i >= p.size()) return false;
      if (p[i] == L'\\') {
        if (i + 1 >= p.size()) return false;
        // The character after the backslash is taken as it stands, so an escaped quote does not
        // end the value.
        value.push_back(p[i + 1]);
        i += 2;
        continue;
      }
      if (p[i] == L'"') break;
      value.push_back(p[i++]);
    }
    // The closing quote must be the last character; a path with a second key after a comma is
    // therefore refused.
    if (i + 1 != p.size()) return false;
    path->key_value = value;
    return true;
  }
  if (i == p.size()) return false;
  // An unquoted value may hold digits and minus signs only, and is kept as text.
  for (size_t j = i; j < p.size(); ++j) {
    if (!std::iswdigit(p[j]) && p[j] != L'-') return false;
  }
  path->key_value = p.substr(i);
  return true;
}

// "select * from Class", keywords in any case.
bool ParseSelect(const wchar_t* text, std::wstring* cls) {
  if (text == nullptr) return false;
  std::vector<std::wstring> words;
  std::wstring w;
  for (const wchar_t* c = text;; ++c) {
    // The terminator is handled like a space, so the last word is stored before the loop ends.
    if (*c == 0 || std::iswspace(*c)) {
      if (!w.empty()) words.push_back(w);
      w.clear();
      if (*c == 0) break;
    } else {
      w.push_back(*c);
    }
  }
  // Exactly four words: a where clause is refused, and so is "select *from X", which splits into
  // three. The class name itself keeps its case.
  if (words.size() != 4 || Fold(words[0]) != L"select" || words[1] != L"*" || Fold(words[2]) != L"from") return false;
  for (wchar_t c : words[3]) {
    if (!IsNameChar(c)) return false;
  }
  *cls = words[3];
  return true;
}

// Asks the provider afresh on each call, so instances can come and go between calls.
bool HasInstance(Provider& provider, const std::wstring& key) {
  for (const std::wstring& k : provider.instances()) {
    if (SameName(k, key)) return true;
  }
  return false;
}

// Only the key property gets a value, the key text as the caller gave it; the others are typed
// nulls. The caller owns the one reference.
ClassObject* InstanceObject(const ClassDef& def, const std::wstring& key) {
  Properties props = def.properties;
  for (Property& p : props) {
    p.value = SameName(p.name, def.key) ? Value::String(key) : Value::Null(p.value.type);
  }
  return new ClassObject(def.name, false, std::move(props));
}

// The meeting point of a semisynchronous call: the WMI thread calls complete once, and the client
// waits in GetResultObject or GetCallStatus.
class CallResult final : public Object<IWbemCallResult> {
 public:
  // Takes over the caller's reference on out, which is null when the method failed. The results
  // are stored before the signal, so a woken waiter sees them complete.
  void complete(HRESULT status, ClassObject* out) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      status_ = status;
      out_ = out;
    }
    done_.set();
  }

  HRESULT STDMETHODCALLTYPE GetResultObject(long timeout, IWbemClassObject** result) override {
    if (result == nullptr) return WBEM_E_INVALID_PARAMETER;
    *result = nullptr;
    // Waits before taking the lock; the other way round, complete could not get the lock and the
    // wait would not end.
    if (!done_.wait(TimeoutOf(timeout))) return WBEM_S_TIMEDOUT;
    std::lock_guard<std::mutex> guard(lock_);
    if (FAILED(status_)) return status_;
    if (out_ == nullptr) return WBEM_E_FAILED;
    out_->AddRef();
    *result = out_;
    return WBEM_S_NO_ERROR;
  }
  HRESULT STDMETHODCALLTYPE GetResultString(long, BSTR* result) override {
    if (result) *result = nullptr;
    return WBEM_E_INVALID_OPERATION;
  }
  HRESULT STDMETHODCALLTYPE GetResultServices(long, IWbemServices** services) override {
    if (services) *services = nullptr;
    return WBEM_E_INVALID_OPERATION;
  }
  HRESULT STDMETHODCALLTYPE GetCallStatus(long timeout, long* status) override {
    if (status == nullptr) return WBEM_E_INVALID_PARAMETER;
    // Two results: the return value says whether the call has finished in time, and status carries
    // what the method itself returned.
    if (!done_.wait(TimeoutOf(timeout))) return WBEM_S_TIMEDOUT;
    std::lock_guard<std::mutex> guard(lock_);
    *status = status_;
    return WBEM_S_NO_ERROR;
  }

  ~CallResult() override {
    if (out_) out_->Release();
  }

 protected:
  const IID& own_iid() const override { return IID_IWbemCallResult; }

 private:
  WaitSignal done_;
  std::mutex lock_;
  HRESULT status_ = WBEM_S_NO_ERROR;
  ClassObject* out_ = nullptr;
};

// Holds a fixed list made at query time and one reference on each object in it. Next hands out
// further references, so Reset can start over with the same objects.
class Enumerator final : public Object<IEnumWbemClassObject> {
 public:
  explicit Enumerator(std::vector<ClassObject*> objects) : objects_(std::move(objects)) {}
  ~Enumerator() override {
    for (ClassObject* o : objects_) o->Release();
  }

  HRESULT STDMETHODCALLTYPE Reset() override {
    std::lock_guard<std::mutex> guard(lock_);
    next_ = 0;
    return WBEM_S_NO_ERROR;
  }
  HRESULT STDMETHODCALLTYPE Next(long, ULONG count, IWbemClassObject** objects, ULONG* returned) override {
    if (objects == nullptr || returned == nullptr) return WBEM_E_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(lock_);
    ULONG n = 0;
    while (n < count && next_ < objects_.size()) {
      objects_[next_]->AddRef();
      objects[n++] = objects_[next_++];
    }
    *returned = n;
    // With five objects and a count of 3, the first call returns 3 and success, the second returns
    // 2 and WBEM_S_FALSE. The timeout plays no part, as the objects are already in memory.
    return n == count ? WBEM_S_NO_ERROR : WBEM_S_FALSE;
  }

 protected:
  const IID& own_iid() const override { return IID_IEnumWbemClassObject; }

 private:
  std::mutex lock_;
  std::vector<ClassObject*> objects_;
  size_t next_ = 0;
};

// Runs fn on a thread of the given process, or of none when it is null. On false fn has not run,
// so the caller must release what fn would have released.
bool StartWmiThread(const std::shared_ptr<Process>& process, std::function<void()> fn, const char* name) {
  return platform::win32::detail::start_thread(process, std::move(fn), name);
}

// The services proxy of one connection to a namespace.
class Services final : public Object<IWbemServices>, public com::ProxyBlanket {
 public:
  explicit Services(std::wstring ns) : ns_(std::move(ns)) {
    // The identity providers see is that of the process that connected, taken once here; the
    // blanket can change later.
    Process& p = current_process();
    caller_.process_id = p.id();
    caller_.account = p.token().account;
  }

  void set_blanket(const com::Blanket& blanket) override {
    std::lock_guard<std::mutex> guard(lock_);
    caller_.blanket = blanket;
  }

  HRESULT STDMETHODCALLTYPE GetObject(const BSTR path, long, IWbemContext*, IWbemClassObject** object,
                                      IWbemCallResult** call_result) override {
    if (call_result) *call_result = nullptr;
    if (object == nullptr) return WBEM_E_INVALID_PARAMETER;
    *object = nullptr;
    ObjectPath p;
    if (!ParsePath(path, &p)) return WBEM_E_INVALID_OBJECT_PATH;
    auto entry = FindClass(ns_, p.cls);
    if (!entry) return WBEM_E_NOT_FOUND;
    // A path without a key names the class itself, which is returned with its methods so that
    // GetMethod works on it.
    if (!p.has_key) {
      *object = new ClassObject(entry->def.name, true, entry->def.properties, entry->def.methods);
      return WBEM_S_NO_ERROR;
    }
    if (!KeyMatches(entry->def, p)) return WBEM_E_INVALID_OBJECT_PATH;
    if (!entry->provider || !HasInstance(*entry->provider, p.key_value)) return WBEM_E_NOT_FOUND;
    *object = InstanceObject(entry->def, p.key_value);
    return WBEM_S_NO_ERROR;
  }

  HRESULT STDMETHODCALLTYPE ExecQuery(const BSTR language, const BSTR query, long, IWbemContext*,
                                      IEnumWbemClassObject** enumerator) override {
    if (enumerator == nullptr) return WBEM_E_INVALID_PARAMETER;
    *enumerator = nullptr;
    if (language == nullptr || Fold(language) != L"wql") return WBEM_E_INVALID_QUERY_TYPE;
    std::wstring cls;
    if (!ParseSelect(query, &cls)) return WBEM_E_INVALID_QUERY;
    auto entry = FindClass(ns_, cls);
    // Event classes have no instances to list; they are for ExecNotificationQueryAsync.
    if (!entry || entry->event) return WBEM_E_INVALID_CLASS;
    std::vector<ClassObject*> objects;
    // A class without a provider gives an empty enumeration, not an error.
    if (entry->provider) {
      for (const std::wstring& key : entry->provider->instances()) objects.push_back(InstanceObject(entry->def, key));
    }
    *enumerator = new Enumerator(std::move(objects));
    return WBEM_S_NO_ERROR;
  }

  HRESULT STDMETHODCALLTYPE ExecNotificationQueryAsync(const BSTR language, const BSTR query, long flags,
                                                       IWbemContext*, IWbemObjectSink* sink) override {
    if (sink == nullptr) return WBEM_E_INVALID_PARAMETER;
    if (language == nullptr || Fold(language) != L"wql") return WBEM_E_INVALID_QUERY_TYPE;
    std::wstring cls;
    if (!ParseSelect(query, &cls)) return WBEM_E_INVALID_QUERY;
    auto entry = FindClass(ns_, cls);
    if (!entry || !entry->event) return WBEM_E_INVALID_CLASS;
    SubscriptionEntry s;
    s.info = Subscription{ns_, entry->def.name, caller_.process_id, flags, blanket()};
    s.folded_cls = Fold(entry->def.name);
    auto process = current_process_ref();
    s.has_process = process != nullptr;
    s.process = process;
    s.sink = sink;
    // Taken before the entry is in the list: once it is there, another thread may cancel it and
    // release the sink.
    sink->AddRef();
    std::lock_guard<std::mutex> guard(service().lock);
    service().subscriptions.push_back(std::move(s));
    return WBEM_S_NO_ERROR;
  }

  HRESULT STDMETHODCALLTYPE ExecMethod(const BSTR path, const BSTR method, long flags, IWbemContext*,
                                       IWbemClassObject* in_params, IWbemClassObject** out_params,
                                       IWbemCallResult** call_result) override {
    if (out_params) *out_params = nullptr;
    if (call_result) *call_result = nullptr;
    const bool semisync = (flags & WBEM_FLAG_RETURN_IMMEDIATELY) != 0;
    // A semisynchronous call reports through the call result alone, so it cannot do without one.
    if (semisync && call_result == nullptr) return WBEM_E_INVALID_PARAMETER;
    if (method == nullptr) return WBEM_E_INVALID_PARAMETER;
    ObjectPath p;
    if (!ParsePath(path, &p)) return WBEM_E_INVALID_OBJECT_PATH;
    auto entry = FindClass(ns_, p.cls);
    if (!entry || entry->event) return WBEM_E_INVALID_CLASS;
    // Points into entry, a local copy; what the call needs later is copied out of it below.
    const MethodDef* def = nullptr;
    for (const MethodDef& m : entry->def.methods) {
      if (SameName(m.name, method)) def = &m;
    }
    if (def == nullptr) return WBEM_E_INVALID_METHOD;
    if (!p.has_key || !KeyMatches(entry->def, p)) return WBEM_E_INVALID_OBJECT_PATH;
    // Starts from the method's signature and overlays the given values by name. Parameters left
    // out keep the signature's value, and names it does not have are dropped.
    Properties in = def->in;
    if (in_params) {
      // Parameters must be objects of this model, since their properties are read directly and not
      // through the interface.
      auto* given = dynamic_cast<ClassObject*>(in_params);
      if (given == nullptr) return WBEM_E_INVALID_PARAMETER;
      for (const Property& g : given->properties()) {
        for (Property& slot : in) {
          if (SameName(slot.name, g.name)) slot.value = g.value;
        }
      }
    }
    CallContext caller = context();
    auto provider = entry->provider;
    const std::wstring key = p.key_value;
    const std::wstring method_name = def->name;
    const Properties out_template = def->out;
    // Captures by value, because in the semisynchronous case it runs after this method has
    // returned. The shared pointer keeps the provider alive until then.
    auto run = [provider, caller, key, method_name, in, out_template](ClassObject** out) -> HRESULT {
      if (!provider) return WBEM_E_NOT_FOUND;
      Properties results = out_template;
      const HRESULT hr = provider->exec_method(caller, key, method_name, in, &results);
      if (SUCCEEDED(hr)) *out = new ClassObject(L"__PARAMETERS", false, std::move(results));
      return hr;
    };
    if (!semisync) {
      ClassObject* out = nullptr;
      const HRESULT hr = run(&out);
      // The result's one reference goes to the caller, or is given up here when the caller did not
      // ask for it.
      if (out_params) {
        *out_params = out;
      } else if (out) {
        out->Release();
      }
      return hr;
    }
    auto* result = new CallResult;
    // The first reference, from new, goes to the client. The client may drop it before the method
    // has finished, and this second one keeps the object alive for complete.
    result->AddRef();  // the WMI thread's reference
    if (!StartWmiThread(
            nullptr,
            [run, result] {
              ClassObject* out = nullptr;
              const HRESULT hr = run(&out);
              result->complete(hr, out);
              result->Release();
            },
            "WMI method")) {
      // No thread ran, so both references are given back, which destroys the object.
      result->Release();
      result->Release();
      return WBEM_E_OUT_OF_MEMORY;
    }
    *call_result = result;
    return WBEM_S_NO_ERROR;
  }

  HRESULT STDMETHODCALLTYPE CancelAsyncCall(IWbemObjectSink* sink) override {
    if (sink == nullptr) return WBEM_E_INVALID_PARAMETER;
    std::vector<SubscriptionEntry> cancelled;
    {
      std::lock_guard<std::mutex> guard(service().lock);
      auto& subs = service().subscriptions;
      for (auto it = subs.begin(); it != subs.end();) {
        // Compares interface pointers, so the client must pass the same pointer it subscribed
        // with. Each of its subscriptions is cancelled, and each leads to its own SetStatus.
        if (it->sink == sink) {
          cancelled.push_back(*it);
          it = subs.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (cancelled.empty()) return WBEM_E_NOT_FOUND;
    for (SubscriptionEntry& s : cancelled) {
      IWbemObjectSink* target = s.sink;
      auto process = s.process.lock();
      // A client whose process is gone gets no status. A started thread takes over the
      // subscription's reference and releases it after the call; otherwise that is done below.
      const bool started = (!s.has_process || process) &&
                           StartWmiThread(
                               process,
                               [target] {
                                 target->SetStatus(WBEM_STATUS_COMPLETE, WBEM_E_CALL_CANCELLED, nullptr, nullptr);
                                 target->Release();
                               },
                               "WMI status");
      if (!started) target->Release();
    }
    return WBEM_S_NO_ERROR;
  }

 protected:
  const IID& own_iid() const override { return IID_IWbemServices; }

 private:
  static bool KeyMatches(const ClassDef& def, const ObjectPath& p) {
    return p.key_name.empty() || SameName(p.key_name, def.key);
  }
  // Copies under the lock, as set_blanket may be called while another thread uses the proxy.
  com::Blanket blanket() {
    std::lock_guard<std::mutex> guard(lock_);
    return caller_.blanket;
  }
  CallContext context() {
    std::lock_guard<std::mutex> guard(lock_);
    return caller_;
  }

  const std::wstring ns_;
  std::mutex lock_;
  CallContext caller_;
};

class Locator final : public Object<IWbemLocator> {
 public:
  HRESULT STDMETHODCALLTYPE ConnectServer(const BSTR network_resource, const BSTR, const BSTR, const BSTR, long,
                                          const BSTR, IWbemContext*, IWbemServices** services) override {
    if (services == nullptr) return WBEM_E_INVALID_PARAMETER;
    *services = nullptr;
    if (network_resource == nullptr) return WBEM_E_INVALID_NAMESPACE;
    const std::wstring ns = NormaliseNamespace(network_resource);
    {
      std::lock_guard<std::mutex> guard(service().lock);
      // Checked at connection time. If the namespace goes later, the proxy stays valid but its
      // class lookups fail.
      if (!service().namespaces.count(ns)) return WBEM_E_INVALID_NAMESPACE;
    }
    *services = new Services(ns);
    return WBEM_S_NO_ERROR;
  }

 protected:
  const IID& own_iid() const override { return IID_IWbemLocator; }
};

// The stub through which WMI calls a client's sink.
class SinkStub final : public Object<IWbemObjectSink> {
 public:
  // Takes over the reference that CreateObjectStub got from QueryInterface and adds none; the
  // destructor gives it back.
  explicit SinkStub(IWbemObjectSink* inner) : inner_(inner) {}
  ~SinkStub() override { inner_->Release(); }
  HRESULT STDMETHODCALLTYPE Indicate(long count, IWbemClassObject** objects) override {
    return inner_->Indicate(count, objects);
  }
  HRESULT STDMETHODCALLTYPE SetStatus(long flags, HRESULT result, BSTR text, IWbemClassObject* object) override {
    return inner_->SetStatus(flags, result, text, object);
  }

 protected:
  const IID& own_iid() const override { return IID_IWbemObjectSink; }

 private:
  IWbemObjectSink* inner_;
};

class UnsecuredApartment final : public Object<IUnsecuredApartment> {
 public:
  HRESULT STDMETHODCALLTYPE CreateObjectStub(IUnknown* object, IUnknown** stub) override {
    if (stub == nullptr) return E_POINTER;
    *stub = nullptr;
    if (object == nullptr) return E_INVALIDARG;
    void* sink = nullptr;
    if (FAILED(object->QueryInterface(IID_IWbemObjectSink, &sink)) || sink == nullptr) return E_NOINTERFACE;
    *stub = new SinkStub(static_cast<IWbemObjectSink*>(sink));
    return S_OK;
  }

 protected:
  const IID& own_iid() const override { return IID_IUnsecuredApartment; }
};

template <typename T>
HRESULT Make(REFIID iid, void** out) {
  // new gives one reference and QueryInterface a second. Release drops the first, which leaves the
  // caller's, or destroys the object if the interface was refused.
  T* object = new T;
  const HRESULT hr = object->QueryInterface(iid, out);
  object->Release();
  return hr;
}

void RegisterServers() {
  com::register_class(CLSID_WbemLocator, CLSCTX_INPROC_SERVER, &Make<Locator>);
  com::register_class(CLSID_UnsecuredApartment, CLSCTX_LOCAL_SERVER, &Make<UnsecuredApartment>);
}

// Its one static object registers the classes before main, so clients need no set-up call.
// service() builds its state on first use and so does not depend on initialisation order.
struct Startup {
  Startup() {
    RegisterServers();
    std::lock_guard<std::mutex> guard(service().lock);
    DefaultNamespacesLocked(service());
  }
} startup;

// Picks the targets under the lock, then starts one thread per target without it, so a slow sink
// holds up neither the firing code nor the other clients. Subscriptions of ended processes are
// dropped on the way, whatever class they were for.
void Deliver(const std::wstring& ns, const std::wstring& cls, const std::vector<Properties>& batch) {
  const std::wstring ns_key = NormaliseNamespace(ns);
  const std::wstring cls_key = Fold(cls);
  std::vector<SubscriptionEntry> targets;
  std::vector<IWbemObjectSink*> gone;
  {
    std::lock_guard<std::mutex> guard(service().lock);
    auto& subs = service().subscriptions;
    for (auto it = subs.begin(); it != subs.end();) {
      auto process = it->process.lock();
      if (it->has_process && (!process || process->ended())) {
        gone.push_back(it->sink);  // the client went away
        it = subs.erase(it);
        continue;
      }
      if (it->info.name_space == ns_key && it->folded_cls == cls_key) {
        // A reference for the delivery itself: once the lock is free, the subscription can be
        // cancelled and its own reference released.
        it->sink->AddRef();
        targets.push_back(*it);
      }
      ++it;
    }
  }
  // Released outside the lock, as the last release runs the sink's destructor, which may be client
  // code.
  for (IWbemObjectSink* s : gone) s->Release();
  for (SubscriptionEntry& t : targets) {
    std::vector<IWbemClassObject*> objects;
    // Each subscriber gets objects of its own, so a Put by one client does not show up at another.
    for (const Properties& p : batch) objects.push_back(new ClassObject(cls, false, p));
    IWbemObjectSink* sink = t.sink;
    // Owns the objects and the delivery's sink reference until Indicate returns; a sink that keeps
    // an object must add a reference. It is mutable because data() of a const copy would not give
    // the pointer type Indicate takes.
    auto deliver = [sink, objects]() mutable {
      sink->Indicate(static_cast<long>(objects.size()), objects.data());
      for (IWbemClassObject* o : objects) o->Release();
      sink->Release();
    };
    auto process = t.process.lock();
    // The lambda did not run, so its releases are made here.
    if (!StartWmiThread(process, deliver, "WMI delivery")) {
      for (IWbemClassObject* o : objects) o->Release();
      sink->Release();
    }
  }
}

}  // namespace

Value Value::Null(CIMTYPE type) {
  Value v;
  v.type = type;
  return v;
}

static Value Number(CIMTYPE type, int64_t n) {
  Value v;
  v.type = type;
  v.null = false;
  v.number = n;
  return v;
}

Value Value::U8(uint8_t v) { return Number(CIM_UINT8, v); }
Value Value::S8(int8_t v) { return Number(CIM_SINT8, v); }
Value Value::U16(uint16_t v) { return Number(CIM_UINT16, v); }
Value Value::U32(uint32_t v) { return Number(CIM_UINT32, v); }
Value Value::S32(int32_t v) { return Number(CIM_SINT32, v); }
// Stored as the same 64 bits in a signed number: the largest value becomes -1, and ScalarToVariant
// casts it back.
Value Value::U64(uint64_t v) { return Number(CIM_UINT64, static_cast<int64_t>(v)); }
Value Value::Boolean(bool v) { return Number(CIM_BOOLEAN, v ? 1 : 0); }

Value Value::String(std::wstring text) {
  Value v;
  v.type = CIM_STRING;
  v.null = false;
  v.text = std::move(text);
  return v;
}

Value Value::U8Array(const std::vector<uint8_t>& values) {
  return Array(CIM_UINT8, std::vector<int64_t>(values.begin(), values.end()));
}

// element is the plain type; the array flag is added here. Values are not checked against the
// range of that type.
Value Value::Array(CIMTYPE element, std::vector<int64_t> values) {
  Value v;
  v.type = element | CIM_FLAG_ARRAY;
  v.null = false;
  v.numbers = std::move(values);
  return v;
}

// The pointer leads into properties and holds until the list is changed. Names match in any case,
// and the first match wins.
const Value* find(const Properties& properties, const std::wstring& name) {
  for (const Property& p : properties) {
    if (SameName(p.name, name)) return &p.value;
  }
  return nullptr;
}

// Adding a namespace that exists keeps its classes.
void add_namespace(const std::wstring& name) {
  std::lock_guard<std::mutex> guard(service().lock);
  service().namespaces[NormaliseNamespace(name)];
}

void add_class(const std::wstring& name_space, ClassDef def, std::shared_ptr<Provider> provider) {
  std::lock_guard<std::mutex> guard(service().lock);
  // Made before def is moved into the entry, as its name is gone from def afterwards. A class of
  // the same name is replaced, and a missing namespace is created.
  const std::wstring key = Fold(def.name);
  service().namespaces[NormaliseNamespace(name_space)][key] = ClassEntry{std::move(def), std::move(provider), false};
}

void add_event_class(const std::wstring& name_space, const std::wstring& name) {
  std::lock_guard<std::mutex> guard(service().lock);
  ClassEntry e;
  e.def.name = name;
  e.event = true;
  // Event classes share the map with ordinary ones, so the same name replaces either kind.
  service().namespaces[NormaliseNamespace(name_space)][Fold(name)] = std::move(e);
}

// An unknown namespace or class is ignored. Calls already under way go on with their copy of the
// entry and its provider.
void remove_class(const std::wstring& name_space, const std::wstring& name) {
  std::lock_guard<std::mutex> guard(service().lock);
  auto n = service().namespaces.find(NormaliseNamespace(name_space));
  if (n != service().namespaces.end()) n->second.erase(Fold(name));
}

void fire_event(const std::wstring& name_space, const std::wstring& cls, Properties properties) {
  Deliver(name_space, cls, {std::move(properties)});
}

void fire_events(const std::wstring& name_space, const std::wstring& cls, std::vector<Properties> objects) {
  // The whole vector reaches a sink in one Indicate: three objects arrive with a count of 3.
  // Calling fire_event three times would make three calls on separate threads, in no fixed order.
  Deliver(name_space, cls, objects);
}

// The caller owns the one reference on the result.
IWbemClassObject* make_instance(const std::wstring& cls, const Properties& properties) {
  return new ClassObject(cls, false, properties);
}

// Copies the descriptions without the sinks. A client that has ended still appears until the next
// event removes it.
std::vector<Subscription> subscriptions() {
  std::lock_guard<std::mutex> guard(service().lock);
  std::vector<Subscription> out;
  for (const auto& s : service().subscriptions) out.push_back(s.info);
  return out;
}

// Puts the service back to its two default namespaces. The sinks are collected first and released
// after the lock is free, and they get no SetStatus. Proxies from before remain usable, but find
// no classes until they are added again.
void reset() {
  std::vector<IWbemObjectSink*> sinks;
  {
    std::lock_guard<std::mutex> guard(service().lock);
    for (auto& s : service().subscriptions) sinks.push_back(s.sink);
    service().subscriptions.clear();
    service().namespaces.clear();
    DefaultNamespacesLocked(service());
  }
  for (IWbemObjectSink* s : sinks) s->Release();
  RegisterServers();
}

}  // namespace platform::win32::wmi
