// Processes of the virtual PC: their own copy of process-wide variables,
// their threads ended and handles closed with them, named objects that live
// as long as a handle; Winsock's answers before start-up and without a radio.
#include <gtest/gtest.h>

#include "platform/bth/local_services.h"
#include "platform/kernel/clock.h"
#include "platform/win32/win32.h"

namespace {

using platform::win32::Token;

// Each process gets its own copy, which starts at zero. Code uses the name like a plain variable,
// and it reaches the copy of the process the running thread belongs to.
CVN_PROCESS_WIDE(LONG volatile, Counter);

DWORD WINAPI CountInThread(LPVOID) {
  InterlockedIncrement(&Counter);
  return 0;
}

// The test that starts this thread never sets the event, so the thread is still blocked when its
// process returns. The end of the process has to unblock it.
DWORD WINAPI WaitForever(LPVOID event) {
  WaitForSingleObject(static_cast<HANDLE>(event), INFINITE);
  return 0;
}

// arm_crash_point finds this routine by the string "FaultingRoutine", so renaming it means
// changing that string too. Unarmed, it sets the event and lets the program return 0. Armed, it
// faults on entry and the event stays unset.
DWORD WINAPI FaultingRoutine(LPVOID event) {
  SetEvent(static_cast<HANDLE>(event));
  return 0;
}

// What the top-level filter saw of the fault.
struct Fault {
  // Zero means the filter did not run. The test resets the whole record before each round to rely
  // on that.
  DWORD code = 0;
  std::wstring module;  // the file of the module that holds the address
  DWORD64 rip = 0;
  ULONG_PTR address = 0;
} fault;

LONG WINAPI RecordFault(EXCEPTION_POINTERS* e) {
  fault.code = e->ExceptionRecord->ExceptionCode;
  fault.address = reinterpret_cast<ULONG_PTR>(e->ExceptionRecord->ExceptionAddress);
  fault.rip = e->ContextRecord->Rip;
  HMODULE module = nullptr;
  wchar_t path[MAX_PATH] = L"";
  // With the from-address flag the second argument is an address inside the module, not a name,
  // hence the cast. If the lookup fails, path stays empty and so does fault.module.
  if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, static_cast<LPCWSTR>(e->ExceptionRecord->ExceptionAddress),
                         &module)) {
    GetModuleFileNameW(module, path, MAX_PATH);
  }
  fault.module = path;
  // Continuing the search leaves the exception unhandled, so the process still ends with the
  // exception's code as its exit code.
  return EXCEPTION_CONTINUE_SEARCH;
}

class ProcessTest : public testing::Test {
 protected:
  void SetUp() override {
    platform::reset_clock(platform::ClockMode::Virtual);
    platform::win32::reset_processes();
    platform::bth::local::reset();
  }
  void TearDown() override {
    // Threads that are on their way out need turns to finish, so time runs until nothing is left
    // to do before the count is taken. A thread still alive then fails the test and is described
    // in the message.
    platform::run_until_idle();
    EXPECT_EQ(0, platform::live_platform_threads()) << platform::describe_threads();
  }
};

TEST_F(ProcessTest, EachProcessHasItsOwnProcessWideVariables) {
  LONG seen[2] = {};
  for (LONG& s : seen) {
    platform::win32::run_as(Token::User(), [&] {
      InterlockedIncrement(&Counter);
      HANDLE t = CreateThread(nullptr, 0, CountInThread, nullptr, 0, nullptr);
      // Without this wait Counter could be read before the thread has added to it. One increment
      // here and one in the thread make 2; a copy shared by both processes would read 4 in the
      // second.
      WaitForSingleObject(t, INFINITE);
      CloseHandle(t);
      s = Counter;
      return 0;
    });
  }
  EXPECT_EQ(2, seen[0]);  // the thread counted in its own process's copy
  EXPECT_EQ(2, seen[1]);  // a second process starts from zero
}

TEST_F(ProcessTest, AFaultAtAnArmedEntryRunsTheFilterOnceAndEndsTheProcessWithItsCode) {
  std::string error;
  // Arming a function name that cannot be found is refused at once, instead of leaving a point
  // that would never fire.
  EXPECT_FALSE(platform::win32::arm_crash_point({L"program.exe", "NoFunctionHasThisName", L""}, &error));
  // Builds the body of a process. The inner lambda copies filter, because it runs after this call
  // has returned.
  auto program = [](bool filter) {
    return [filter] {
      if (filter) SetUnhandledExceptionFilter(RecordFault);
      HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      HANDLE t = CreateThread(nullptr, 0, FaultingRoutine, event, 0, nullptr);
      CloseHandle(t);
      WaitForSingleObject(event, INFINITE);  // the fault ends the process here
      return 0;
    };
  };
  for (bool filter : {true, false}) {
    SCOPED_TRACE(filter ? "with a filter" : "without one");
    // Old reports would spoil the count of exactly one below, and an armed point fires once, so
    // both are renewed in each round.
    platform::win32::clear_crash_reports();
    fault = Fault{};
    ASSERT_TRUE(platform::win32::arm_crash_point({L"program.exe", "FaultingRoutine", L""}, &error)) << error;
    EXPECT_EQ(EXCEPTION_ACCESS_VIOLATION, platform::win32::run_as(Token::User(), program(filter)).exit_code);
    const auto reports = platform::win32::crash_reports();
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(filter, reports[0].filter_ran);
    EXPECT_EQ(filter ? EXCEPTION_ACCESS_VIOLATION : 0, fault.code);
    if (filter) {
      EXPECT_EQ(L"C:\\Windows\\System32\\program.exe", fault.module);
      EXPECT_EQ(reports[0].address, fault.address);
      // The fault is at the entry itself, so the saved instruction pointer and the exception
      // address agree.
      EXPECT_EQ(fault.address, fault.rip);
    }
    // The point fired: the same program now runs to its end.
    EXPECT_EQ(0u, platform::win32::run_as(Token::User(), program(filter)).exit_code);
  }
  EXPECT_TRUE(platform::win32::live_processes().empty());
}

TEST_F(ProcessTest, AnEndingProcessEndsItsThreadsAndClosesItsHandles) {
  const auto r = platform::win32::run_as(Token::LocalSystem(), [&] {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, L"Local\\Held");
    HANDLE t = CreateThread(nullptr, 0, WaitForever, event, 0, nullptr);
    // Closing the handle does not end the thread. The event's handle is deliberately left open, so
    // that the end of the process is what closes it.
    CloseHandle(t);
    return 7;
  });
  EXPECT_EQ(7u, r.exit_code);
  EXPECT_TRUE(platform::win32::live_processes().empty());
  // The name went with the last handle.
  DWORD error = 0;
  platform::win32::run_as(Token::LocalSystem(), [&] {
    HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, L"Local\\Held");
    // If the first process had leaked its handle, the name would still open and error would be 0.
    error = h ? 0 : GetLastError();
    return 0;
  });
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), error);
}

TEST_F(ProcessTest, AMissingProgramDoesNotStart) {
  DWORD error = 0;
  EXPECT_EQ(nullptr, platform::win32::start_process(L"C:\\nothing.exe", {}, &error));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), error);
}

TEST_F(ProcessTest, BluetoothSocketsNeedStartUpAndARadio) {
  int before = 0, no_radio = 0, with_radio = 0, set_without_radio = 0;
  platform::win32::run_as(Token::LocalSystem(), [&] {
    // The returned socket is ignored because the error code is what counts. It must be read
    // straight away, before another call replaces it.
    socket(AF_BTH, SOCK_STREAM, BTHPROTO_RFCOMM);
    before = WSAGetLastError();
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    socket(AF_BTH, SOCK_STREAM, BTHPROTO_RFCOMM);
    no_radio = WSAGetLastError();
    WSAQUERYSETW q{};
    q.dwSize = sizeof(q);
    q.dwNameSpace = NS_BTH;
    ULONG version = BTH_SDP_VERSION;
    HANDLE handle = nullptr;
    // The buffer is used as a structure that holds pointers, so it needs their alignment, which a
    // plain byte array does not promise.
    alignas(8) BYTE blob_data[64] = {};
    auto* set = reinterpret_cast<BTH_SET_SERVICE*>(blob_data);
    set->pSdpVersion = &version;
    set->pRecordHandle = &handle;
    BLOB blob{sizeof(blob_data), blob_data};
    q.lpBlob = &blob;
    if (WSASetServiceW(&q, RNRSERVICE_REGISTER, 0) == SOCKET_ERROR) set_without_radio = WSAGetLastError();
    // The radio appears while the process is running, and the same socket call that failed above
    // now succeeds without a second WSAStartup.
    platform::bth::local::set_radio_present(true);
    SOCKET s = socket(AF_BTH, SOCK_STREAM, BTHPROTO_RFCOMM);
    with_radio = s == INVALID_SOCKET ? WSAGetLastError() : 0;
    if (s != INVALID_SOCKET) closesocket(s);
    WSACleanup();
    return 0;
  });
  EXPECT_EQ(WSANOTINITIALISED, before);
  EXPECT_EQ(WSAEAFNOSUPPORT, no_radio);
  EXPECT_EQ(WSAENETDOWN, set_without_radio);
  EXPECT_EQ(0, with_radio);
}

}  // namespace
