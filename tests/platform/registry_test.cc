/*
 * Runs the kernel's registry routines against a simulated registry and checks the result through
 * its direct accessors, and the other way round. The fixture resets the registry before and after
 * each test, so values, keys and forced failures do not carry over. Most queries go through one
 * helper that reads a single value of the driver's service key.
 */
#include "platform/kernel/registry.h"

#include <gtest/gtest.h>

#include "platform/kernel/status.h"

namespace {

using platform::registry::kDriverServiceKey;

class RegistryTest : public testing::Test {
 protected:
  void SetUp() override { platform::registry::reset(); }
  void TearDown() override { platform::registry::reset(); }

  // Queries one value with a direct table entry, where the routine writes straight into value. The
  // second, zeroed entry ends the table; without it the routine would read on past the array.
  static NTSTATUS QueryDword(PCWSTR name, ULONG* value, ULONG flags = RTL_QUERY_REGISTRY_DIRECT) {
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0].Flags = flags;
    table[0].Name = name;
    table[0].EntryContext = value;
    // With the type check on, the expected type sits in the top byte of DefaultType: REG_DWORD is
    // 4, shifted by 24 it is 0x04000000. Without the check no default is offered, so a missing
    // value is reported as missing.
    table[0].DefaultType = (flags & RTL_QUERY_REGISTRY_TYPECHECK) ? REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT
                                                                  : REG_NONE;
    return RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kDriverServiceKey.c_str(), table, nullptr, nullptr);
  }
};

TEST_F(RegistryTest, ServiceKeyExistsOnAFreshMachine) {
  EXPECT_EQ(STATUS_SUCCESS, RtlCheckRegistryKey(RTL_REGISTRY_ABSOLUTE, kDriverServiceKey.c_str()));
  // The services root takes a path relative to it, and the key is found although its case differs
  // from the spelling used elsewhere.
  EXPECT_EQ(STATUS_SUCCESS, RtlCheckRegistryKey(RTL_REGISTRY_SERVICES, u"cvna2dp"));
  EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, RtlCheckRegistryKey(RTL_REGISTRY_SERVICES, u"Other"));
}

TEST_F(RegistryTest, DirectQueryReadsADwordCaseInsensitively) {
  platform::registry::set_setting(u"MaxBitpool", 42);
  ULONG value = 0;
  EXPECT_EQ(STATUS_SUCCESS, QueryDword(u"maxbitpool", &value));
  EXPECT_EQ(42u, value);
  EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, QueryDword(u"Missing", &value));
}

TEST_F(RegistryTest, TypeCheckRefusesAValueOfAnotherType) {
  // The stored string is longer than the ULONG it would be copied to, which is the case the type
  // check guards against.
  platform::registry::set_sz(kDriverServiceKey, u"Name", u"a long string value");
  ULONG value = 7;
  EXPECT_EQ(STATUS_OBJECT_TYPE_MISMATCH, QueryDword(u"Name", &value, RTL_QUERY_REGISTRY_DIRECT |
                                                                        RTL_QUERY_REGISTRY_TYPECHECK));
  // The refused query left the caller's variable as it was.
  EXPECT_EQ(7u, value);
}

TEST_F(RegistryTest, DefaultIsTakenForAMissingValue) {
  ULONG value = 0;
  ULONG fallback = 5;
  RTL_QUERY_REGISTRY_TABLE table[2] = {};
  table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
  table[0].Name = u"DoNotCreateDataFiles";
  table[0].EntryContext = &value;
  // A default type other than REG_NONE makes a missing value count as found, and DefaultData is
  // copied in its place.
  table[0].DefaultType = REG_DWORD;
  table[0].DefaultData = &fallback;
  table[0].DefaultLength = sizeof(fallback);
  EXPECT_EQ(STATUS_SUCCESS,
            RtlQueryRegistryValuesEx(RTL_REGISTRY_ABSOLUTE, kDriverServiceKey.c_str(), table, nullptr, nullptr));
  EXPECT_EQ(5u, value);
}

TEST_F(RegistryTest, WriteRelativeToServicesAndDelete) {
  ULONG v = 48;
  EXPECT_EQ(STATUS_SUCCESS, RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, u"CvnA2dp", u"Bitpool", REG_DWORD, &v, 4));
  // The setting accessor sees what was written relative to the services root, so both reach the
  // same key.
  EXPECT_EQ(48u, platform::registry::get_setting(u"Bitpool").value());
  EXPECT_EQ(STATUS_SUCCESS, RtlDeleteRegistryValue(RTL_REGISTRY_SERVICES, u"CvnA2dp", u"Bitpool"));
  EXPECT_FALSE(platform::registry::get_setting(u"Bitpool").has_value());
}

TEST_F(RegistryTest, KeyHandlesOpenSetAndClose) {
  // The UNICODE_STRING points into this string and does not copy it, so path has to outlive every
  // use of name.
  const std::u16string path = kDriverServiceKey + u"\\Enum";
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, path.c_str());
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE key = nullptr;
  // Opening does not create: the key is missing until ZwCreateKey below makes it.
  EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, ZwOpenKey(&key, KEY_ALL_ACCESS, &attributes));
  ULONG disposition = 0;
  ASSERT_EQ(STATUS_SUCCESS, ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, &disposition));
  // 1 is REG_CREATED_NEW_KEY; an existing key would have given 2.
  EXPECT_EQ(1u, disposition);
  UNICODE_STRING value_name;
  RtlInitUnicodeString(&value_name, u"Count");
  ULONG one = 1;
  EXPECT_EQ(STATUS_SUCCESS, ZwSetValueKey(key, &value_name, 0, REG_DWORD, &one, 4));
  EXPECT_EQ(STATUS_SUCCESS, ZwClose(key));
  // The first close ended the handle, so a second one is refused.
  EXPECT_EQ(STATUS_INVALID_HANDLE, ZwClose(key));
  EXPECT_EQ(1u, platform::registry::get(path, u"count")->dword().value());
}

TEST_F(RegistryTest, ExtendedQueryRoutineCanBeHidden) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"RtlQueryRegistryValuesEx");
  EXPECT_NE(nullptr, MmGetSystemRoutineAddress(&name));
  // A driver that looks the routine up at run time now gets null, just as for a name that never
  // existed.
  platform::kernel::set_routine_exported(u"RtlQueryRegistryValuesEx", false);
  EXPECT_EQ(nullptr, MmGetSystemRoutineAddress(&name));
  RtlInitUnicodeString(&name, u"NoSuchRoutine");
  EXPECT_EQ(nullptr, MmGetSystemRoutineAddress(&name));
}

TEST_F(RegistryTest, FailedQueriesCanBeForced) {
  platform::registry::set_setting(u"MaxBitpool", 42);
  // The value exists, so the failure below comes from this switch and not from a missing name.
  platform::registry::fail_queries(true);
  ULONG value = 0;
  EXPECT_EQ(STATUS_UNSUCCESSFUL, QueryDword(u"MaxBitpool", &value));
}

}  // namespace
