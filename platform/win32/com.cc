/*
 * Provides the COM runtime and automation types within the process: per-thread initialization, a
 * table of class factories, and BSTR, SAFEARRAY and VARIANT values. CoCreateInstance needs an
 * initialized thread, then finds the factory by class and lets it make the object. Strings and
 * arrays keep hidden data in front of the pointer that callers hold, so they must be freed by the
 * functions here. Variants and arrays own their contents, and clearing or copying one works down
 * through nested strings, arrays and interface references.
 */
#include "platform/win32/com.h"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>
#include <string>

#include "platform/kernel/thread_local.h"
#include "platform/win32/oleauto.h"

const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace platform::win32::com {

namespace {

// The model has meaning only while depth is above 0; the next first initialization sets it anew.
struct Apartment {
  int depth = 0;
  DWORD model = COINIT_MULTITHREADED;
};
platform::ThreadLocal<Apartment> apartment;

struct ClassEntry {
  DWORD contexts;
  ClassFactory factory;
};

struct ClassTable {
  std::mutex lock;
  std::map<std::string, ClassEntry> classes;
};

// Not destroyed at exit, so late calls still find the table and its lock.
ClassTable& classes() {
  static ClassTable* t = new ClassTable;
  return *t;
}

// The 16 raw octets serve as the map key; a GUID has no padding, so equal IDs give equal keys.
std::string Key(const CLSID& c) { return std::string(reinterpret_cast<const char*>(&c), sizeof(c)); }

std::atomic<long> objects{0};
// Raised in AllocBstr and lowered in SysFreeString, so a string left unfreed shows in
// live_strings.
std::atomic<long> strings{0};

}  // namespace

// A second registration of the same class replaces the first.
void register_class(const CLSID& clsid, DWORD contexts, ClassFactory factory) {
  std::lock_guard<std::mutex> guard(classes().lock);
  classes().classes[Key(clsid)] = ClassEntry{contexts, std::move(factory)};
}

void unregister_class(const CLSID& clsid) {
  std::lock_guard<std::mutex> guard(classes().lock);
  classes().classes.erase(Key(clsid));
}

int init_depth() { return apartment->depth; }
long live_objects() { return objects.load(); }
long live_strings() { return strings.load(); }
void object_created() { objects.fetch_add(1); }
void object_destroyed() { objects.fetch_sub(1); }

}  // namespace platform::win32::com

namespace com = platform::win32::com;

// Only the apartment-threaded bit of the flags counts. A repeated call with the same model returns
// S_FALSE and still needs its own CoUninitialize; one with the other model fails and leaves the
// depth alone.
HRESULT WINAPI CoInitializeEx(LPVOID, DWORD co_init) {
  auto& a = *com::apartment;
  const DWORD model = co_init & COINIT_APARTMENTTHREADED;
  if (a.depth == 0) {
    a.depth = 1;
    a.model = model;
    return S_OK;
  }
  if (a.model != model) return RPC_E_CHANGED_MODE;
  ++a.depth;
  return S_FALSE;
}

void WINAPI CoUninitialize() {
  // Surplus calls are ignored, so the depth cannot go below 0.
  if (com::apartment->depth > 0) --com::apartment->depth;
}

HRESULT WINAPI CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID iid, LPVOID* object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (com::apartment->depth == 0) return CO_E_NOTINITIALIZED;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  com::ClassFactory factory;
  {
    std::lock_guard<std::mutex> guard(com::classes().lock);
    auto it = com::classes().classes.find(com::Key(clsid));
    // One shared context bit is enough; a class registered only for other contexts is reported as
    // not registered.
    if (it == com::classes().classes.end() || (it->second.contexts & context) == 0) return REGDB_E_CLASSNOTREG;
    // The factory is copied and called after the lock is released, so it may create or register
    // classes itself; the mutex is not recursive. Unregistering the class meanwhile does not
    // disturb this call.
    factory = it->second.factory;
  }
  return factory(iid, object);
}

HRESULT WINAPI CoSetProxyBlanket(IUnknown* proxy, DWORD authn_service, DWORD authz_service, OLECHAR*,
                                 DWORD authn_level, DWORD imp_level, RPC_AUTH_IDENTITY_HANDLE, DWORD) {
  if (proxy == nullptr) return E_INVALIDARG;
  // Only objects that implement ProxyBlanket take a blanket. The principal name, identity and
  // capabilities are ignored.
  auto* p = dynamic_cast<com::ProxyBlanket*>(proxy);
  if (p == nullptr) return E_NOINTERFACE;
  p->set_blanket(com::Blanket{authn_service, authz_service, authn_level, imp_level, true});
  return S_OK;
}

// BSTRs: a 32-bit octet count in front of the characters, a terminator after.
namespace {

constexpr size_t kPrefix = sizeof(uint32_t);

// Copies exactly length characters, embedded zeros included; null text gives a zeroed string to be
// filled in. With 4-octet characters, 5 of them make a block of 4 + 6 * 4 = 28 octets whose count
// reads 20, as the terminator is not counted.
BSTR AllocBstr(const OLECHAR* text, size_t length) {
  // Keeps the prefix, characters and terminator together within 32 bits, so the octet count cannot
  // overflow.
  if (length > (0xFFFFFFFFu - kPrefix) / sizeof(OLECHAR) - 1) return nullptr;
  auto* block = static_cast<char*>(std::malloc(kPrefix + (length + 1) * sizeof(OLECHAR)));
  if (block == nullptr) return nullptr;
  const uint32_t octets = static_cast<uint32_t>(length * sizeof(OLECHAR));
  std::memcpy(block, &octets, kPrefix);
  auto* chars = reinterpret_cast<OLECHAR*>(block + kPrefix);
  if (text) {
    std::wmemcpy(chars, text, length);
  } else {
    std::wmemset(chars, 0, length);
  }
  chars[length] = 0;
  com::strings.fetch_add(1);
  return chars;
}

}  // namespace

// Stops at the first zero; text with embedded zeros needs SysAllocStringLen.
BSTR WINAPI SysAllocString(const OLECHAR* text) {
  if (text == nullptr) return nullptr;
  return AllocBstr(text, std::wcslen(text));
}

BSTR WINAPI SysAllocStringLen(const OLECHAR* text, UINT length) { return AllocBstr(text, length); }

// Steps back over the count to the start of the allocation, so the pointer must be one that
// AllocBstr returned.
void WINAPI SysFreeString(BSTR text) {
  if (text == nullptr) return;
  com::strings.fetch_sub(1);
  std::free(reinterpret_cast<char*>(text) - kPrefix);
}

// Read from the count, not by searching for a zero, so embedded zeros are included.
UINT WINAPI SysStringLen(BSTR text) {
  if (text == nullptr) return 0;
  uint32_t octets;
  std::memcpy(&octets, reinterpret_cast<char*>(text) - kPrefix, kPrefix);
  return octets / sizeof(OLECHAR);
}

// SAFEARRAYs: the element type is kept in front of the descriptor.
namespace {

constexpr USHORT FADF_HAVEVARTYPE = 0x0080;
constexpr USHORT FADF_BSTR = 0x0100;
constexpr USHORT FADF_UNKNOWN = 0x0200;
constexpr USHORT FADF_VARIANT = 0x0800;

// Callers get a pointer to array, and BlockOf steps back from it to reach vt. This holds only for
// arrays made by SafeArrayCreateVector; another descriptor has no type in front.
struct ArrayBlock {
  VARTYPE vt;
  SAFEARRAY array;
};

ArrayBlock* BlockOf(SAFEARRAY* a) {
  return reinterpret_cast<ArrayBlock*>(reinterpret_cast<char*>(a) - offsetof(ArrayBlock, array));
}

// 0 marks a type that arrays cannot hold; SafeArrayCreateVector refuses it.
ULONG ElementSize(VARTYPE vt) {
  switch (vt) {
    case VT_I1:
    case VT_UI1: return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL: return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR: return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_DATE: return 8;
    case VT_BSTR:
    case VT_UNKNOWN:
    case VT_DISPATCH: return sizeof(void*);
    case VT_VARIANT: return sizeof(VARIANT);
    default: return 0;
  }
}

bool IsInteger(VARTYPE vt) {
  switch (vt) {
    case VT_I1:
    case VT_UI1:
    case VT_I2:
    case VT_UI2:
    case VT_I4:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
    case VT_BOOL:
    case VT_ERROR: return true;
    default: return false;
  }
}

// The integer a variant of an integer type holds, widened.
bool IntegerOf(const VARIANT& v, __int128* out) {
  // 128 bits hold the full signed and unsigned 64-bit ranges, so values of any source type compare
  // correctly against the limits in StoreInteger.
  switch (v.vt) {
    case VT_I1: *out = v.cVal; return true;
    case VT_UI1: *out = v.bVal; return true;
    case VT_I2: *out = v.iVal; return true;
    case VT_UI2: *out = v.uiVal; return true;
    case VT_I4:
    case VT_ERROR: *out = v.lVal; return true;
    case VT_UI4: *out = v.ulVal; return true;
    case VT_INT: *out = v.intVal; return true;
    case VT_UINT: *out = v.uintVal; return true;
    case VT_I8: *out = v.llVal; return true;
    case VT_UI8: *out = v.ullVal; return true;
    // VARIANT_TRUE is -1, so true becomes the text "-1" and does not fit an unsigned type.
    case VT_BOOL: *out = v.boolVal; return true;
    // An empty variant converts as 0, though IsInteger does not accept it as a target type.
    case VT_EMPTY: *out = 0; return true;
    default: return false;
  }
}

// Refuses a value outside the target's range instead of cutting it: 300 for VT_UI1 gives
// DISP_E_OVERFLOW. The type is set last, so a failure leaves the variant as it was.
HRESULT StoreInteger(VARIANT* v, VARTYPE vt, __int128 n) {
  auto fits = [&](__int128 lo, __int128 hi) { return n >= lo && n <= hi; };
  switch (vt) {
    case VT_I1:
      if (!fits(-128, 127)) return DISP_E_OVERFLOW;
      v->cVal = static_cast<CHAR>(n);
      break;
    case VT_UI1:
      if (!fits(0, 255)) return DISP_E_OVERFLOW;
      v->bVal = static_cast<BYTE>(n);
      break;
    case VT_I2:
      if (!fits(-32768, 32767)) return DISP_E_OVERFLOW;
      v->iVal = static_cast<SHORT>(n);
      break;
    case VT_UI2:
      if (!fits(0, 65535)) return DISP_E_OVERFLOW;
      v->uiVal = static_cast<USHORT>(n);
      break;
    case VT_I4:
    // VT_INT and VT_I4 share the same storage in the variant, as do VT_UINT and VT_UI4 below.
    case VT_INT:
      if (!fits(INT32_MIN, INT32_MAX)) return DISP_E_OVERFLOW;
      v->lVal = static_cast<LONG>(n);
      break;
    case VT_UI4:
    case VT_UINT:
      if (!fits(0, UINT32_MAX)) return DISP_E_OVERFLOW;
      v->ulVal = static_cast<ULONG>(n);
      break;
    case VT_I8:
      if (!fits(INT64_MIN, INT64_MAX)) return DISP_E_OVERFLOW;
      v->llVal = static_cast<LONGLONG>(n);
      break;
    case VT_UI8:
      if (!fits(0, UINT64_MAX)) return DISP_E_OVERFLOW;
      v->ullVal = static_cast<ULONGLONG>(n);
      break;
    case VT_BOOL: v->boolVal = n ? VARIANT_TRUE : VARIANT_FALSE; break;
    // VT_ERROR ends here: it can be read as an integer but is no target.
    default: return DISP_E_TYPEMISMATCH;
  }
  v->vt = vt;
  return S_OK;
}

// Takes an optional sign and digits with blanks around them: " -42 " is trimmed to "-42", the sign
// is noted, and 42 is negated at the end. Inner blanks, fractions and exponents are refused.
bool ParseDecimal(const OLECHAR* text, UINT length, __int128* out) {
  std::string s;
  for (UINT i = 0; i < length; ++i) {
    if (text[i] > 0x7F) return false;
    s.push_back(static_cast<char>(text[i]));
  }
  const size_t first = s.find_first_not_of(" \t");
  const size_t last = s.find_last_not_of(" \t");
  if (first == std::string::npos) return false;
  s = s.substr(first, last - first + 1);
  bool negative = false;
  size_t i = 0;
  if (s[0] == '-' || s[0] == '+') {
    negative = s[0] == '-';
    i = 1;
  }
  // 20 digits are enough for the largest unsigned 64-bit value and far from overflowing n. Leading
  // zeros count too, and longer text is a type mismatch, not an overflow.
  if (i == s.size() || s.size() - i > 20) return false;
  __int128 n = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    n = n * 10 + (s[i] - '0');
  }
  *out = negative ? -n : n;
  return true;
}

// Collects digits from the lowest up and writes them back reversed: -305 gives 5, 0, 3 and then
// "-305".
BSTR DecimalText(__int128 n) {
  char digits[48];
  int k = 0;
  const bool negative = n < 0;
  unsigned __int128 u = negative ? static_cast<unsigned __int128>(-n) : static_cast<unsigned __int128>(n);
  // The body runs at least once, so 0 gives "0".
  do {
    digits[k++] = static_cast<char>('0' + static_cast<int>(u % 10));
    u /= 10;
  } while (u != 0);
  OLECHAR text[50];
  int j = 0;
  if (negative) text[j++] = L'-';
  while (k > 0) text[j++] = static_cast<OLECHAR>(digits[--k]);
  text[j] = 0;
  return SysAllocString(text);
}

}  // namespace

// Makes a one-dimensional array with zeroed elements: null strings, null interfaces or empty
// variants, which destroying and copying accept as they are.
SAFEARRAY* WINAPI SafeArrayCreateVector(VARTYPE vt, LONG lower_bound, ULONG elements) {
  const ULONG size = ElementSize(vt);
  if (size == 0) return nullptr;
  // Limits the data to 0x7FFFFFFF octets, for VT_I4 536870911 elements.
  if (elements > 0x7FFFFFFF / size) return nullptr;
  auto* block = new (std::nothrow) ArrayBlock{};
  if (block == nullptr) return nullptr;
  // An empty array still gets room for one element, so a null result means only that memory ran
  // out.
  void* data = std::calloc(elements ? elements : 1, size);
  if (data == nullptr) {
    delete block;
    return nullptr;
  }
  block->vt = vt;
  SAFEARRAY& a = block->array;
  a.cDims = 1;
  a.fFeatures = FADF_HAVEVARTYPE;
  if (vt == VT_BSTR) a.fFeatures |= FADF_BSTR;
  if (vt == VT_UNKNOWN || vt == VT_DISPATCH) a.fFeatures |= FADF_UNKNOWN;
  if (vt == VT_VARIANT) a.fFeatures |= FADF_VARIANT;
  a.cbElements = size;
  a.pvData = data;
  a.rgsabound[0] = SAFEARRAYBOUND{elements, lower_bound};
  return &a;
}

// Releases what the elements own before the data and the block. A locked array is refused because
// someone still holds its data pointer.
HRESULT WINAPI SafeArrayDestroy(SAFEARRAY* array) {
  if (array == nullptr) return S_OK;
  if (array->cLocks > 0) return DISP_E_ARRAYISLOCKED;
  ArrayBlock* block = BlockOf(array);
  const ULONG n = array->rgsabound[0].cElements;
  for (ULONG i = 0; i < n; ++i) {
    if (block->vt == VT_BSTR) SysFreeString(static_cast<BSTR*>(array->pvData)[i]);
    if (block->vt == VT_VARIANT) VariantClear(&static_cast<VARIANT*>(array->pvData)[i]);
    if (block->vt == VT_UNKNOWN || block->vt == VT_DISPATCH) {
      if (IUnknown* u = static_cast<IUnknown**>(array->pvData)[i]) u->Release();
    }
  }
  std::free(array->pvData);
  delete block;
  return S_OK;
}

// Each successful call needs a SafeArrayUnaccessData, or the array cannot be destroyed.
HRESULT WINAPI SafeArrayAccessData(SAFEARRAY* array, void** data) {
  if (array == nullptr || data == nullptr) return E_INVALIDARG;
  ++array->cLocks;
  *data = array->pvData;
  return S_OK;
}

HRESULT WINAPI SafeArrayUnaccessData(SAFEARRAY* array) {
  if (array == nullptr) return E_INVALIDARG;
  // Stops an unmatched call from wrapping the unsigned lock count.
  if (array->cLocks == 0) return E_UNEXPECTED;
  --array->cLocks;
  return S_OK;
}

UINT WINAPI SafeArrayGetDim(SAFEARRAY* array) { return array ? array->cDims : 0; }

HRESULT WINAPI SafeArrayGetLBound(SAFEARRAY* array, UINT dimension, LONG* bound) {
  if (array == nullptr || bound == nullptr) return E_INVALIDARG;
  if (dimension != 1) return DISP_E_BADINDEX;
  *bound = array->rgsabound[0].lLbound;
  return S_OK;
}

// The bound is inclusive: lower bound 0 with 5 elements gives 4, and with none gives -1, so a loop
// from lower to upper does not run.
HRESULT WINAPI SafeArrayGetUBound(SAFEARRAY* array, UINT dimension, LONG* bound) {
  if (array == nullptr || bound == nullptr) return E_INVALIDARG;
  if (dimension != 1) return DISP_E_BADINDEX;
  *bound = static_cast<LONG>(static_cast<int64_t>(array->rgsabound[0].lLbound) + array->rgsabound[0].cElements - 1);
  return S_OK;
}

HRESULT WINAPI SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* vt) {
  if (array == nullptr || vt == nullptr) return E_INVALIDARG;
  *vt = BlockOf(array)->vt;
  return S_OK;
}

// Makes a copy that owns its contents: strings are duplicated, variants copied in depth,
// interfaces given another reference. A null array copies to null with S_OK.
HRESULT WINAPI SafeArrayCopy(SAFEARRAY* array, SAFEARRAY** copy) {
  if (copy == nullptr) return E_INVALIDARG;
  *copy = nullptr;
  if (array == nullptr) return S_OK;
  const VARTYPE vt = BlockOf(array)->vt;
  const ULONG n = array->rgsabound[0].cElements;
  SAFEARRAY* c = SafeArrayCreateVector(vt, array->rgsabound[0].lLbound, n);
  if (c == nullptr) return E_OUTOFMEMORY;
  for (ULONG i = 0; i < n; ++i) {
    if (vt == VT_BSTR) {
      BSTR s = static_cast<BSTR*>(array->pvData)[i];
      static_cast<BSTR*>(c->pvData)[i] = s ? SysAllocStringLen(s, SysStringLen(s)) : nullptr;
    } else if (vt == VT_VARIANT) {
      VariantCopy(&static_cast<VARIANT*>(c->pvData)[i], &static_cast<VARIANT*>(array->pvData)[i]);
    } else if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
      IUnknown* u = static_cast<IUnknown**>(array->pvData)[i];
      if (u) u->AddRef();
      static_cast<IUnknown**>(c->pvData)[i] = u;
    }
  }
  // Raw octets are copied only for types that own nothing. For the others this would overwrite the
  // new elements with the source's pointers, and both arrays would free the same contents.
  if (vt != VT_BSTR && vt != VT_VARIANT && vt != VT_UNKNOWN && vt != VT_DISPATCH) {
    std::memcpy(c->pvData, array->pvData, static_cast<size_t>(n) * c->cbElements);
  }
  *copy = c;
  return S_OK;
}

// Releases nothing, so it suits fresh storage; a variant in use needs VariantClear or its contents
// leak.
void WINAPI VariantInit(VARIANTARG* variant) {
  if (variant == nullptr) return;
  std::memset(variant, 0, sizeof(*variant));
  variant->vt = VT_EMPTY;
}

HRESULT WINAPI VariantClear(VARIANTARG* variant) {
  if (variant == nullptr) return E_INVALIDARG;
  // What a by-reference variant points to belongs to someone else, so only the variant itself is
  // reset.
  if ((variant->vt & VT_BYREF) == 0) {
    // The array flag is combined with the element type, so it is tested before the plain types.
    if (variant->vt & VT_ARRAY) {
      SafeArrayDestroy(variant->parray);
    } else if (variant->vt == VT_BSTR) {
      SysFreeString(variant->bstrVal);
    } else if ((variant->vt == VT_UNKNOWN || variant->vt == VT_DISPATCH) && variant->punkVal) {
      variant->punkVal->Release();
    }
  }
  std::memset(variant, 0, sizeof(*variant));
  variant->vt = VT_EMPTY;
  return S_OK;
}

HRESULT WINAPI VariantCopy(VARIANTARG* destination, const VARIANTARG* source) {
  if (destination == nullptr || source == nullptr) return E_INVALIDARG;
  // Without this check, clearing the destination would destroy the source.
  if (destination == source) return S_OK;
  VariantClear(destination);
  // The bitwise copy is enough for plain and by-reference values; owned contents are replaced
  // below. The destination is assigned only on success and otherwise stays empty.
  VARIANT copy = *source;
  if ((source->vt & VT_BYREF) == 0) {
    if (source->vt & VT_ARRAY) {
      const HRESULT hr = SafeArrayCopy(source->parray, &copy.parray);
      if (FAILED(hr)) return hr;
    } else if (source->vt == VT_BSTR && source->bstrVal) {
      copy.bstrVal = SysAllocStringLen(source->bstrVal, SysStringLen(source->bstrVal));
      if (copy.bstrVal == nullptr) return E_OUTOFMEMORY;
    } else if ((source->vt == VT_UNKNOWN || source->vt == VT_DISPATCH) && source->punkVal) {
      source->punkVal->AddRef();
    }
  }
  *destination = copy;
  return S_OK;
}

// Converts between integer types and decimal text, with empty accepted as a source; the flags are
// ignored. The result is built apart, so a failed conversion leaves the destination unchanged.
HRESULT WINAPI VariantChangeType(VARIANTARG* destination, const VARIANTARG* source, USHORT, VARTYPE vt) {
  if (destination == nullptr || source == nullptr) return E_INVALIDARG;
  if (source->vt == vt) return destination == source ? S_OK : VariantCopy(destination, source);
  VARIANT result;
  VariantInit(&result);
  __int128 n = 0;
  if (vt == VT_BSTR) {
    if (source->vt == VT_EMPTY) {
      result.bstrVal = SysAllocString(L"");
    } else if (IsInteger(source->vt) && IntegerOf(*source, &n)) {
      result.bstrVal = DecimalText(n);
    } else {
      return DISP_E_TYPEMISMATCH;
    }
    if (result.bstrVal == nullptr) return E_OUTOFMEMORY;
    result.vt = VT_BSTR;
  } else if (IsInteger(vt)) {
    if (source->vt == VT_BSTR) {
      if (!ParseDecimal(source->bstrVal ? source->bstrVal : L"", SysStringLen(source->bstrVal), &n)) {
        return DISP_E_TYPEMISMATCH;
      }
    } else if (!IntegerOf(*source, &n)) {
      return DISP_E_TYPEMISMATCH;
    }
    // The text "70000" parses, but for VT_I2 it ends here with DISP_E_OVERFLOW.
    const HRESULT hr = StoreInteger(&result, vt, n);
    if (FAILED(hr)) return hr;
  } else {
    return DISP_E_BADVARTYPE;
  }
  // Cleared only now that the source has been read, since both may be the same variant.
  VariantClear(destination);
  *destination = result;
  return S_OK;
}
