// Processes of the virtual PC: their own copy of process-wide variables,
// their threads ended and handles closed with them, named objects that live
// as long as a handle; Winsock's answers before start-up and without a radio.
#include <gtest/gtest.h>

#include "platform/bth/local_services.h"
#include "platform/kernel/clock.h"
#include "platform/win32/win32.h"

namespace {

using platform::win32::Token;

// Each process gets its own copy, which starts at zero. It is volatile because a thread and the
// process body both touch it.
CVN_PROCESS_WIDE(LONG volatile, Counter);

DWORD WINAPI CountInThread(LPVOID) {
  InterlockedIncrement(&Counter);
  return 0;
}

// Nothing signals the event it is given, so this thread ends only when its process does.
DWORD WINAPI WaitForever(LPVOID event) {
  WaitForSingleObject(static_cast<HANDLE>(event), INFINITE);
  return 0;
}

class ProcessTest : public testing::Test {
 protected:
  // The clock is put back first, then processes and local Bluetooth services, so each test begins
  // with no processes and no radio.
  void SetUp() override {
    platform::reset_clock(platform::ClockMode::Virtual);
    platform::win32::reset_processes();
    platform::bth::local::reset();
  }
  void TearDown() override {
    // Lets ending threads run out before they are counted. Without this, a thread on its way out
    // would look like a leak.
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
      // Waiting makes the thread's increment visible before Counter is read, so the result is 1
      // from the body plus 1 from the thread.
      WaitForSingleObject(t, INFINITE);
      CloseHandle(t);
      s = Counter;
      return 0;
    });
  }
  EXPECT_EQ(2, seen[0]);  // the thread counted in its own process's copy
  EXPECT_EQ(2, seen[1]);  // a second process starts from zero
}

TEST_F(ProcessTest, AnEndingProcessEndsItsThreadsAndClosesItsHandles) {
  const auto r = platform::win32::run_as(Token::LocalSystem(), [&] {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, L"Local\\Held");
    HANDLE t = CreateThread(nullptr, 0, WaitForever, event, 0, nullptr);
    // Closing the thread's handle does not end the thread. It is still waiting when the body
    // returns, and the event's handle is still open, so both are left to the process's end.
    CloseHandle(t);
    return 7;
  });
  EXPECT_EQ(7u, r.exit_code);
  EXPECT_TRUE(platform::win32::live_processes().empty());
  // The name went with the last handle.
  DWORD error = 0;
  platform::win32::run_as(Token::LocalSystem(), [&] {
    // A second process tries the name. Named objects live while some handle is open, so failing to
    // find it shows the first process's handle was closed.
    HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, L"Local\\Held");
    error = h ? 0 : GetLastError();
    return 0;
  });
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), error);
}

TEST_F(ProcessTest, AMissingProgramDoesNotStart) {
  DWORD error = 0;
  // The null result says that nothing started, and the reason arrives through the last argument.
  EXPECT_EQ(nullptr, platform::win32::start_process(L"C:\\nothing.exe", {}, &error));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), error);
}

TEST_F(ProcessTest, BluetoothSocketsNeedStartUpAndARadio) {
  int before = 0, no_radio = 0, with_radio = 0, set_without_radio = 0;
  platform::win32::run_as(Token::LocalSystem(), [&] {
    socket(AF_BTH, SOCK_STREAM, BTHPROTO_RFCOMM);
    // Read at once after the failing call, since a later Winsock call may replace the error.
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
    // The bytes are viewed as a BTH_SET_SERVICE, which holds pointers, hence the alignment of 8.
    // Zero filling leaves the record length at 0, so this request carries no SDP record.
    alignas(8) BYTE blob_data[64] = {};
    auto* set = reinterpret_cast<BTH_SET_SERVICE*>(blob_data);
    set->pSdpVersion = &version;
    set->pRecordHandle = &handle;
    BLOB blob{sizeof(blob_data), blob_data};
    q.lpBlob = &blob;
    if (WSASetServiceW(&q, RNRSERVICE_REGISTER, 0) == SOCKET_ERROR) set_without_radio = WSAGetLastError();
    // The same socket call now succeeds, so the radio is what made the difference to the earlier
    // answer.
    platform::bth::local::set_radio_present(true);
    SOCKET s = socket(AF_BTH, SOCK_STREAM, BTHPROTO_RFCOMM);
    with_radio = s == INVALID_SOCKET ? WSAGetLastError() : 0;
    // Closed before WSACleanup, while Winsock is still started for this process.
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
