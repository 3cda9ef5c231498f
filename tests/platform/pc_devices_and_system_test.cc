// The setup API over the PC's device nodes, and what a program reads of the
// PC's OS: version, kernel32's exports, WOW64 and the local time.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/kernel/clock.h"
#include "platform/kernel/device_nodes.h"
#include "platform/win32/cfgmgr.h"
#include "platform/win32/registry.h"
#include "platform/win32/setupapi.h"
#include "platform/win32/sync.h"
#include "platform/win32/system_info.h"
#include "tests/support/virtual_time.h"

namespace {

// Fills the device-node table with made-up devices and checks what the setup API reports of them,
// then checks the facts a program can ask of the PC's OS. The table and the chosen PC system are
// set through free functions, not held by a test object, so the fixtures reset them around the
// tests. In the first half a set is opened, walked by index, asked for properties and destroyed.
// In the second half a test picks a system or a local time first and then reads it back through
// the Win32 calls.
constexpr GUID kBluetooth = {0xe0cbf06c, 0xcd8b, 0x4647, {0xbb, 0x8a, 0x26, 0x3b, 0x43, 0xf0, 0xf9, 0x74}};
constexpr GUID kMouse = {0x4d36e96f, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

class SetupApiTest : public testing::Test {
 protected:
  // The nodes differ so that a filter has something to leave out: two classes, two enumerators
  // (USB and BTH), one absent device and one without hardware IDs. The expected lists in the tests
  // follow the order of these calls, so moving one changes them.
  void SetUp() override {
    platform::devnode::reset();
    platform::devnode::set(u"USB\\VID_0A12&PID_0001\\5&1", {true, 0, kBluetooth,
                                                            {u"USB\\VID_0A12&PID_0001&REV_8891", u"USB\\VID_0A12&PID_0001"},
                                                            {},
                                                            u"Generic Bluetooth Radio"});
    platform::devnode::set(u"USB\\VID_046D&PID_C077\\6&1", {true, 0, kMouse, {u"USB\\VID_046D&PID_C077"}, {}, u""});
    // The leading false marks a device that is known but not plugged in: sets opened with
    // DIGCF_PRESENT skip it, sets opened without that flag count it.
    platform::devnode::set(u"USB\\VID_3A96&PID_6190\\5&2", {false, 0, kBluetooth, {u"USB\\VID_3A96&PID_6190"}, {}, u""});
    // Its list of hardware IDs is empty, which FirstIds shows as "-" and a direct property call
    // answers with ERROR_INVALID_DATA.
    platform::devnode::set(u"BTH\\MS_BTHBRB\\7&1", {true, 0, kBluetooth, {}, {}, u""});
  }
  void TearDown() override { platform::devnode::reset(); }

  // Instance-ID order of a set: the devices' first hardware ID, or "-".
  std::vector<std::wstring> FirstIds(HDEVINFO set) {
    std::vector<std::wstring> ids;
    SP_DEVINFO_DATA d{};
    // The size has to be filled in before the first call; the enumeration refuses a structure
    // whose cbSize is wrong.
    d.cbSize = sizeof(d);
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &d); ++i) {
      // The value is a list of strings, each ended by a null. Building a wstring from the buffer
      // stops at the first null, which is why just the first ID is kept.
      WCHAR buffer[256] = {};
      ids.push_back(SetupDiGetDeviceRegistryPropertyW(set, &d, SPDRP_HARDWAREID, nullptr,
                                                      reinterpret_cast<PBYTE>(buffer), sizeof(buffer), nullptr)
                        ? buffer
                        : L"-");
    }
    // The loop ends on any failure, so this tells a set that ran out from one that broke off. A
    // failed property read in the loop does no harm here, as the last enumeration call sets the
    // error anew.
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, GetLastError());
    return ids;
  }
};

TEST_F(SetupApiTest, SetsOfAClassOrOfAll) {
  HDEVINFO present = SetupDiGetClassDevsW(&kBluetooth, nullptr, nullptr, DIGCF_PRESENT);
  ASSERT_NE(INVALID_HANDLE_VALUE, present);
  EXPECT_EQ((std::vector<std::wstring>{L"USB\\VID_0A12&PID_0001&REV_8891", L"-"}), FirstIds(present));
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(present));

  // Without DIGCF_PRESENT the absent device joins the radio and the enumerator, giving 3. The
  // mouse stays out by its class.
  HDEVINFO all = SetupDiGetClassDevsW(&kBluetooth, nullptr, nullptr, 0);
  EXPECT_EQ(3u, FirstIds(all).size());
  SetupDiDestroyDeviceInfoList(all);

  // With DIGCF_ALLCLASSES no class is given, and the enumerator name does the filtering, without
  // regard to case. The mouse now comes in, while the BTH node and the absent USB device stay out.
  HDEVINFO usb = SetupDiGetClassDevsW(nullptr, L"usb", nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
  EXPECT_EQ((std::vector<std::wstring>{L"USB\\VID_0A12&PID_0001&REV_8891", L"USB\\VID_046D&PID_C077"}),
            FirstIds(usb));
  SetupDiDestroyDeviceInfoList(usb);

  // Cleared first, so the error checked below has to come from the refused call.
  SetLastError(0);
  EXPECT_EQ(INVALID_HANDLE_VALUE, SetupDiGetClassDevsW(&kBluetooth, nullptr, nullptr, DIGCF_DEVICEINTERFACE));
  EXPECT_EQ(ERROR_INVALID_FLAGS, GetLastError());
  // Neither a class nor DIGCF_ALLCLASSES is given, so nothing says which devices are meant.
  EXPECT_EQ(INVALID_HANDLE_VALUE, SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_PRESENT));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

TEST_F(SetupApiTest, Properties) {
  HDEVINFO set = SetupDiGetClassDevsW(&kBluetooth, nullptr, nullptr, DIGCF_PRESENT);
  SP_DEVINFO_DATA d{};
  // One byte off is enough to be refused. The same structure then works once its size is put
  // right, so the failure leaves the set usable.
  d.cbSize = sizeof(d) - 1;
  EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &d));
  EXPECT_EQ(ERROR_INVALID_USER_BUFFER, GetLastError());
  d.cbSize = sizeof(d);
  ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &d));
  EXPECT_EQ(kBluetooth, d.ClassGuid);
  DEVINST located = 0;
  // The instance ID is looked up in lower case and must give the same DEVINST as the enumeration,
  // which ties the two APIs to one node. The cast is there because the parameter is not const.
  ASSERT_EQ(CR_SUCCESS, CM_Locate_DevNodeW(&located, const_cast<WCHAR*>(L"usb\\vid_0a12&pid_0001\\5&1"), 0));
  EXPECT_EQ(located, d.DevInst);

  // Asked with no room: the size and type it needs.
  const std::wstring ids = std::wstring(L"USB\\VID_0A12&PID_0001&REV_8891") + L'\0' + L"USB\\VID_0A12&PID_0001" +
                           L'\0' + L'\0';
  DWORD type = 0, required = 0;
  EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &d, SPDRP_HARDWAREID, &type, nullptr, 0, &required));
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
  EXPECT_EQ(REG_MULTI_SZ, type);
  // The size is in bytes and covers the nulls: 30 + 1 + 21 + 1 characters for the two IDs and 1
  // for the list's end, 54 * sizeof(WCHAR) in all.
  EXPECT_EQ(ids.size() * sizeof(WCHAR), required);
  std::vector<WCHAR> buffer(ids.size());
  // A buffer one byte short is refused as well. The next call passes required as its size, so this
  // one must not leave the shortened size in it.
  EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &d, SPDRP_HARDWAREID, &type,
                                                 reinterpret_cast<PBYTE>(buffer.data()), required - 1, &required));
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
  ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyW(set, &d, SPDRP_HARDWAREID, &type,
                                                reinterpret_cast<PBYTE>(buffer.data()), required, &required));
  // Compared over the whole buffer, since a C string comparison would stop after the first ID and
  // miss the second one and the closing null.
  EXPECT_EQ(ids, std::wstring(buffer.begin(), buffer.end()));
  WCHAR description[64];
  ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyW(set, &d, SPDRP_DEVICEDESC, &type,
                                                reinterpret_cast<PBYTE>(description), sizeof(description), nullptr));
  EXPECT_EQ(REG_SZ, type);
  EXPECT_STREQ(L"Generic Bluetooth Radio", description);

  // The enumerator has no hardware IDs.
  ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 1, &d));
  // A property the device lacks is told apart from a buffer that is too small, even when no buffer
  // is passed.
  EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &d, SPDRP_HARDWAREID, &type, nullptr, 0, &required));
  EXPECT_EQ(ERROR_INVALID_DATA, GetLastError());

  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
  // A destroyed set is refused by later calls, a second destroy included.
  EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &d));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
  EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
}

class PcSystemTest : public VirtualTimeTest {
 protected:
  // Undoes the system a test chose before the base class ends its own part.
  void TearDown() override {
    platform::win32::reset_pc_system();
    VirtualTimeTest::TearDown();
  }
};

TEST_F(PcSystemTest, LocalTimeRunsWithThePlatformClock) {
  struct Case {
    // SYSTEMTIME puts the day of the week before the day. {2018, 3, 0, 5, ...} is 5 March with
    // weekday 0, yet it was a Monday, so the 1 expected back has to be worked out from the date.
    SYSTEMTIME start;
    // In the second row (15 * 3600 + 90) * 1000 + 250 is 15 h 1 min 30.25 s, which takes 09:04:03
    // past midnight to 00:05:33.250 on Tuesday. The others cross a leap day, the missing one of
    // 2100, and a year's end.
    int64_t later_ms;
    SYSTEMTIME then;
  } cases[] = {
      {{2018, 3, 0, 5, 9, 4, 3, 0}, 0, {2018, 3, 1, 5, 9, 4, 3, 0}},
      {{2018, 3, 0, 5, 9, 4, 3, 0}, (15 * 3600 + 90) * 1000 + 250, {2018, 3, 2, 6, 0, 5, 33, 250}},
      {{2020, 2, 0, 28, 23, 59, 59, 0}, 1000, {2020, 2, 6, 29, 0, 0, 0, 0}},
      {{2100, 2, 0, 28, 23, 59, 59, 0}, 1000, {2100, 3, 1, 1, 0, 0, 0, 0}},
      {{1999, 12, 0, 31, 23, 59, 59, 999}, 1, {2000, 1, 6, 1, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    // The clock is reset before the local time is set, so start belongs to the new clock and the
    // advance of an earlier row does not count.
    platform::reset_clock(platform::ClockMode::Virtual);
    platform::win32::set_local_time(c.start);
    platform::advance(platform::ms(c.later_ms));
    SYSTEMTIME t;
    GetLocalTime(&t);
    EXPECT_EQ(0, std::memcmp(&c.then, &t, sizeof(t)))
        << t.wYear << "-" << t.wMonth << "-" << t.wDay << " (" << t.wDayOfWeek << ") " << t.wHour << ":"
        << t.wMinute << ":" << t.wSecond << "." << t.wMilliseconds;
  }
}

TEST_F(PcSystemTest, VersionAndKernel32) {
  platform::win32::set_pc_system(platform::win32::PcSystem::Windows7());
  OSVERSIONINFOEXW v{};
  // The size tells GetVersionExW which structure it was handed; the service pack numbers exist in
  // the longer one alone. Further down, 12 bytes is too small for either.
  v.dwOSVersionInfoSize = sizeof(v);
  ASSERT_TRUE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&v)));
  EXPECT_EQ(6u, v.dwMajorVersion);
  EXPECT_EQ(1u, v.dwMinorVersion);
  EXPECT_EQ(7601u, v.dwBuildNumber);
  EXPECT_STREQ(L"Service Pack 1", v.szCSDVersion);
  EXPECT_EQ(1, v.wServicePackMajor);
  v.dwOSVersionInfoSize = 12;
  EXPECT_FALSE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&v)));
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());

  HMODULE kernel32 = GetModuleHandleW(L"KERNEL32.DLL");
  ASSERT_NE(nullptr, kernel32);
  // Case and the ".dll" ending make no difference: both spellings give one handle.
  EXPECT_EQ(kernel32, GetModuleHandleW(L"kernel32"));
  EXPECT_EQ(nullptr, GetModuleHandleW(L"user32.dll"));
  EXPECT_EQ(ERROR_MOD_NOT_FOUND, GetLastError());
  FARPROC found = GetProcAddress(kernel32, "IsWow64Process");
  ASSERT_NE(nullptr, found);
  using IsWow64ProcessFn = BOOL(WINAPI*)(HANDLE, PBOOL);
  // Starts as true, so the check below passes only if the call writes false.
  BOOL wow64 = 1;
  // The host's own thread is a 64-bit program.
  ASSERT_TRUE(reinterpret_cast<IsWow64ProcessFn>(reinterpret_cast<void (*)()>(found))(GetCurrentProcess(), &wow64));
  EXPECT_FALSE(wow64);

  auto early = platform::win32::PcSystem::Windows7();
  early.exports_is_wow64_process = false;
  // The module handle from before the switch is still used. The lookup goes by the system now in
  // force, so the export is gone, as a program probing for it would find.
  platform::win32::set_pc_system(early);
  EXPECT_EQ(nullptr, GetProcAddress(kernel32, "IsWow64Process"));
  EXPECT_EQ(ERROR_PROC_NOT_FOUND, GetLastError());
}

}  // namespace
