// COM and WMI as the OS answers them: apartments, class registration and
// contexts, variant conversions, and the CIM typing of properties.
#include <gtest/gtest.h>

#include "platform/win32/win32.h"

namespace {

namespace wmi = platform::win32::wmi;
using wmi::Value;

TEST(ComTest, ApartmentsNestAndRefuseTheOtherModel) {
  // Must come before the first CoInitializeEx: creating an object on a thread without an apartment
  // is refused.
  EXPECT_EQ(CO_E_NOTINITIALIZED, [] {
    IWbemLocator* l = nullptr;
    return CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                            reinterpret_cast<void**>(&l));
  }());
  EXPECT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  EXPECT_EQ(S_FALSE, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  // A refused change of model does not count as an initialisation, so the depth is 2 after three
  // calls and two CoUninitialize calls bring it back to 0.
  EXPECT_EQ(RPC_E_CHANGED_MODE, CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
  EXPECT_EQ(2, platform::win32::com::init_depth());
  CoUninitialize();
  CoUninitialize();
  EXPECT_EQ(0, platform::win32::com::init_depth());
}

TEST(ComTest, ServersAnswerOnlyInTheirContexts) {
  ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  void* p = nullptr;
  // The locator is an in-process server, the unsecured apartment a local one.
  EXPECT_EQ(REGDB_E_CLASSNOTREG, CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_LOCAL_SERVER, IID_IWbemLocator, &p));
  EXPECT_EQ(REGDB_E_CLASSNOTREG,
            CoCreateInstance(CLSID_UnsecuredApartment, nullptr, CLSCTX_INPROC_SERVER, IID_IUnsecuredApartment, &p));
  // The class is found this time, but its object does not implement the requested interface, hence
  // a different error from the two above.
  EXPECT_EQ(E_NOINTERFACE, CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_ALL, IID_IWbemServices, &p));
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator, &p));
  auto* locator = static_cast<IWbemLocator*>(p);
  // A locator is not a proxy; the services it connects are.
  EXPECT_EQ(E_NOINTERFACE, CoSetProxyBlanket(locator, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                                             RPC_C_AUTHN_LEVEL_PKT, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE));
  IWbemServices* services = nullptr;
  BSTR bad = SysAllocString(L"root\\nowhere");
  EXPECT_EQ(static_cast<HRESULT>(WBEM_E_INVALID_NAMESPACE),
            locator->ConnectServer(bad, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services));
  // The namespace is accepted with the local-machine prefix and in upper case.
  BSTR good = SysAllocString(L"\\\\.\\ROOT\\WMI");
  ASSERT_EQ(S_OK, locator->ConnectServer(good, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services));
  EXPECT_EQ(S_OK, CoSetProxyBlanket(services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_PKT,
                                    RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE));
  // Interfaces are released and strings freed before the counts at the end, which must be 0 to
  // show that neither the failed calls nor the successful ones left anything behind.
  services->Release();
  locator->Release();
  SysFreeString(bad);
  SysFreeString(good);
  CoUninitialize();
  EXPECT_EQ(0, platform::win32::com::live_objects());
  EXPECT_EQ(0, platform::win32::com::live_strings());
}

// Each case converts one variant and compares the result code first, then the value. A value that
// is well formed but out of range gives an overflow, while text that is not a number gives a type
// mismatch.
TEST(ComTest, VariantsConvertBetweenIntegersAndDecimalText) {
  struct Case {
    const char* name;
    VARIANT from;
    VARTYPE to;
    HRESULT result;
    const wchar_t* text;  // expected text for VT_BSTR
    LONGLONG number;      // expected value otherwise
  };
  auto I4 = [](LONG v) { VARIANT x{}; x.vt = VT_I4; x.lVal = v; return x; };
  // The variant owns its string. The loop below clears every source, so the cases can be built
  // without separate clean-up.
  auto Str = [](const wchar_t* t) { VARIANT x{}; x.vt = VT_BSTR; x.bstrVal = SysAllocString(t); return x; };
  VARIANT null{};
  null.vt = VT_NULL;
  // The blanks around 200 are ignored and the value fits a byte, whose limit is 255, while 300
  // does not. The text 12a is refused as a whole and not read as 12. Converting -1 to unsigned
  // overflows and does not wrap round.
  Case cases[] = {
      {"negative to text", I4(-5), VT_BSTR, S_OK, L"-5", 0},
      {"text to byte", Str(L" 200 "), VT_UI1, S_OK, nullptr, 200},
      {"text beyond a byte", Str(L"300"), VT_UI1, DISP_E_OVERFLOW, nullptr, 0},
      {"not a number", Str(L"12a"), VT_I4, DISP_E_TYPEMISMATCH, nullptr, 0},
      {"null to text", null, VT_BSTR, DISP_E_TYPEMISMATCH, nullptr, 0},
      {"negative to unsigned", I4(-1), VT_UI4, DISP_E_OVERFLOW, nullptr, 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    VARIANT out;
    VariantInit(&out);
    EXPECT_EQ(c.result, VariantChangeType(&out, &c.from, 0, c.to));
    if (c.result == S_OK && c.to == VT_BSTR) {
      ASSERT_EQ(VT_BSTR, out.vt);
      EXPECT_STREQ(c.text, out.bstrVal);
    } else if (c.result == S_OK) {
      EXPECT_EQ(c.to, out.vt);
      // Reads the byte member because the one successful numeric case converts to VT_UI1. A
      // successful case with a wider target would need the member of that type.
      EXPECT_EQ(c.number, out.bVal);
    } else {
      // A failed conversion leaves the destination empty, so there is no partial value for the
      // caller to free.
      EXPECT_EQ(VT_EMPTY, out.vt);
    }
    VariantClear(&out);
    VariantClear(&c.from);
  }
  EXPECT_EQ(0, platform::win32::com::live_strings());
}

// A class with a method whose in-parameters carry the three CIM types the
// library puts; the provider answers nothing but success.
class EchoProvider : public wmi::Provider {
 public:
  std::vector<std::wstring> instances() override { return {L"one"}; }
  // Keeps a copy of the in-parameters, so the test can look at the typed values after the call has
  // returned.
  HRESULT exec_method(const wmi::CallContext&, const std::wstring&, const std::wstring&, const wmi::Properties& in,
                      wmi::Properties*) override {
    last = in;
    return S_OK;
  }
  wmi::Properties last;
};

TEST(WmiTest, PutKeepsEachPropertysCimTypeAndGetAnswersInWmisVariants) {
  wmi::reset();
  // Shared with the class registration, so the test can still read the provider's last call while
  // WMI uses it.
  auto provider = std::make_shared<EchoProvider>();
  // Declares the class with Name as its key, which the object path below uses, and one method with
  // four in-parameters and no out-parameters. The null values carry only the CIM type of each
  // property.
  wmi::add_class(L"root\\wmi",
                 {L"Echo", L"Name", {{L"Name", Value::Null(CIM_STRING)}},
                  {{L"Call",
                    {{L"wide", Value::Null(CIM_UINT64)}, {L"small", Value::Null(CIM_UINT8)},
                     {L"text", Value::Null(CIM_STRING)}, {L"count", Value::Null(CIM_UINT32)}},
                    {}}}},
                 provider);
  ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  IWbemLocator* locator = nullptr;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                   reinterpret_cast<void**>(&locator)));
  IWbemServices* services = nullptr;
  BSTR ns = SysAllocString(L"root\\wmi");
  ASSERT_EQ(S_OK, locator->ConnectServer(ns, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services));
  BSTR cls_name = SysAllocString(L"Echo");
  IWbemClassObject *cls = nullptr, *signature = nullptr, *in = nullptr;
  ASSERT_EQ(S_OK, services->GetObject(cls_name, 0, nullptr, &cls, nullptr));
  ASSERT_EQ(S_OK, cls->GetMethod(L"Call", 0, &signature, nullptr));
  // The method's signature acts as a class, and its instance holds the argument values for one
  // call.
  ASSERT_EQ(S_OK, signature->SpawnInstance(0, &in));

  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  // A 64-bit integer travels as decimal text in WMI variants. This value is 2^64 and is refused,
  // while 2^64 - 1 is accepted below.
  v.bstrVal = SysAllocString(L"18446744073709551616");  // one past uint64
  EXPECT_EQ(static_cast<HRESULT>(WBEM_E_TYPE_MISMATCH), in->Put(L"wide", 0, &v, CIM_UINT64));
  VariantClear(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(L"18446744073709551615");
  EXPECT_EQ(S_OK, in->Put(L"wide", 0, &v, CIM_UINT64));
  // The type passed to Put has to agree with the declared one. Passing 0, as the next call does,
  // leaves the declared type in force, and the same digits are then stored as text.
  EXPECT_EQ(static_cast<HRESULT>(WBEM_E_TYPE_MISMATCH), in->Put(L"text", 0, &v, CIM_UINT64));  // not its type
  EXPECT_EQ(S_OK, in->Put(L"text", 0, &v, 0));
  VariantClear(&v);
  v.vt = VT_I4;
  v.lVal = 300;
  // A VT_I4 is accepted for a byte property only if its value fits, so 300 fails and 200 passes.
  EXPECT_EQ(static_cast<HRESULT>(WBEM_E_TYPE_MISMATCH), in->Put(L"small", 0, &v, CIM_UINT8));
  v.lVal = 200;
  EXPECT_EQ(S_OK, in->Put(L"small", 0, &v, CIM_UINT8));
  // Put fills in declared parameters only, and an unknown name is an error instead of a new
  // property.
  EXPECT_EQ(static_cast<HRESULT>(WBEM_E_NOT_FOUND), in->Put(L"other", 0, &v, CIM_UINT8));
  v.vt = VT_UI4;
  // This is above the largest signed 32-bit value, so it shows below that the number survives
  // although Get hands a uint32 back as VT_I4.
  v.ulVal = 0xFFFFFFF0u;
  EXPECT_EQ(S_OK, in->Put(L"COUNT", 0, &v, 0));  // names in any case

  struct Read {
    const wchar_t* name;
    VARTYPE vt;
    CIMTYPE type;
  };
  // Get answers with the variant type that WMI uses for a CIM type, not the one that was put:
  // small went in as VT_I4 and comes out as VT_UI1. The system property __CLASS can be read
  // although nobody set it.
  for (const Read& r : {Read{L"wide", VT_BSTR, CIM_UINT64}, Read{L"small", VT_UI1, CIM_UINT8},
                        Read{L"count", VT_I4, CIM_UINT32}, Read{L"__CLASS", VT_BSTR, CIM_STRING}}) {
    CIMTYPE type = 0;
    ASSERT_EQ(S_OK, in->Get(r.name, 0, &v, &type, nullptr)) << r.name;
    EXPECT_EQ(r.vt, v.vt) << r.name;
    EXPECT_EQ(r.type, type) << r.name;
    // Frees the string of a BSTR result before the next Get writes over the variant.
    VariantClear(&v);
  }
  EXPECT_EQ(static_cast<HRESULT>(WBEM_E_NOT_FOUND), in->Get(L"missing", 0, &v, nullptr, nullptr));

  BSTR path = SysAllocString(L"Echo.Name=\"one\"");
  BSTR method = SysAllocString(L"Call");
  EXPECT_EQ(S_OK, services->ExecMethod(path, method, 0, nullptr, in, nullptr, nullptr));
  // The provider sees the values in their CIM types: the text has become a full 64-bit integer and
  // count is unsigned again.
  EXPECT_EQ(Value::U64(UINT64_MAX), *wmi::find(provider->last, L"wide"));
  EXPECT_EQ(Value::U8(200), *wmi::find(provider->last, L"small"));
  EXPECT_EQ(Value::U32(0xFFFFFFF0u), *wmi::find(provider->last, L"count"));
  IWbemCallResult* call = nullptr;
  // An immediate return gives its outcome through the call result, so a null pointer for it is
  // refused. The path and method are the ones that just succeeded, which leaves the pointer as the
  // only difference.
  EXPECT_EQ(static_cast<HRESULT>(WBEM_E_INVALID_PARAMETER),
            services->ExecMethod(path, method, WBEM_FLAG_RETURN_IMMEDIATELY, nullptr, in, nullptr, nullptr));
  SysFreeString(path);
  path = SysAllocString(L"Echo.Name=\"unterminated");
  // The pointer is supplied this time, so the error comes from the missing closing quote, and no
  // call object is handed out.
  EXPECT_EQ(static_cast<HRESULT>(WBEM_E_INVALID_OBJECT_PATH),
            services->ExecMethod(path, method, WBEM_FLAG_RETURN_IMMEDIATELY, nullptr, in, nullptr, &call));
  EXPECT_EQ(nullptr, call);

  // path now names the second string, as the first was freed above. With the objects released as
  // well, both live counts must be 0.
  for (BSTR b : {ns, cls_name, path, method}) SysFreeString(b);
  for (IUnknown* u : std::initializer_list<IUnknown*>{in, signature, cls, services, locator}) u->Release();
  CoUninitialize();
  wmi::reset();
  EXPECT_EQ(0, platform::win32::com::live_objects());
  EXPECT_EQ(0, platform::win32::com::live_strings());
}

}  // namespace
