// User-mode file I/O on a device, written against the Win32 facade: opens,
// buffered device-control requests and reads, overlapped completion,
// cancellation, and the cleanup and close of a handle.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/win32/file_openers.h"
#include "platform/win32/win32.h"
#include "tests/platform/io_test_device.h"
#include "tests/support/virtual_time.h"

namespace {

using Calls = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;
constexpr LPCWSTR kDevice = L"\\\\.\\IoTestDev";

// Runs fn on a user-mode thread of the model and drives time until it returns.
void User(const std::function<void()>& fn) {
  // A thread routine takes a single pointer, so the function is passed through a struct on this
  // stack. The struct has to live until the thread has ended, which the wait below provides for.
  struct Call {
    const std::function<void()>* fn;
  } call{&fn};
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        (*static_cast<Call*>(p)->fn)();
        return 0;
      },
      &call, 0, nullptr);
  // Polls with a zero timeout, because the test thread has to keep driving the model for the user
  // thread to make progress.
  platform::run_until([&] { return WaitForSingleObject(thread, 0) == WAIT_OBJECT_0; }, platform::seconds(60));
  CloseHandle(thread);
}

// The handle belongs to the process and not to the thread that opened it, so later User calls can
// go on using it.
HANDLE Open(LPCWSTR name, DWORD flags = 0) {
  HANDLE h = INVALID_HANDLE_VALUE;
  User([&] { h = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr); });
  return h;
}

void Close(HANDLE h) {
  User([&] { CloseHandle(h); });
}

// The device is created once the virtual clock is set up and destroyed before that is torn down.
class FileIoTest : public VirtualTimeTest {
 protected:
  void SetUp() override {
    VirtualTimeTest::SetUp();
    io_test_device::Create();
  }
  void TearDown() override {
    io_test_device::Destroy();
    VirtualTimeTest::TearDown();
  }
};

TEST_F(FileIoTest, OpenReachesTheDeviceWithItsFileNameAndAMissingNameIsNotFound) {
  HANDLE h = Open(L"\\\\.\\IoTestDev\\Part");
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  Close(h);
  // The driver receives the part of the name after the device, and closing the only handle gives a
  // cleanup followed by a close.
  EXPECT_EQ((Calls{"create \\Part", "cleanup", "close"}), io_test_device::TakeCalls());
  DWORD error = 0;
  User([&] {
    EXPECT_EQ(INVALID_HANDLE_VALUE, CreateFileW(L"\\\\.\\NoSuchDev", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    // The last error is kept per thread, so it must be read in the same User call as the failing
    // function. Outside it would be another thread's value.
    error = GetLastError();
  });
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, error);
  User([&] {
    EXPECT_EQ(INVALID_HANDLE_VALUE,
              CreateFileW(L"\\\\.\\IoTestDev\\Refuse", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    error = GetLastError();
  });
  EXPECT_EQ(ERROR_ACCESS_DENIED, error);
  EXPECT_EQ((Calls{"create \\Refuse"}), io_test_device::TakeCalls());  // a refused open is not closed
}

TEST_F(FileIoTest, BufferedRequestsCarryTheInputInAndTheReturnedOctetsBack) {
  HANDLE h = Open(kDevice);
  // Filled with 0xEE and larger than the 3 octets offered to the driver, so a write beyond the
  // returned count would show.
  Bytes out(8, 0xEE);
  DWORD returned = 0;
  BOOL ok = FALSE;
  User([&] {
    Bytes in = {1, 2, 3, 4, 5};
    // The device sends its input back reversed, so 1 to 5 with room for three octets becomes 5, 4,
    // 3.
    ok = DeviceIoControl(h, io_test_device::kEcho, in.data(), 5, out.data(), 3, &returned, nullptr);
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(3u, returned);
  EXPECT_EQ((Bytes{5, 4, 3, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}), out);  // only what the driver returned
  struct Case {
    DWORD code;
    DWORD error;
    DWORD returned;
  };
  for (const Case c : {Case{io_test_device::kOverflow, ERROR_MORE_DATA, 4}, Case{io_test_device::kTooSmall, ERROR_INSUFFICIENT_BUFFER, 0},
                       Case{0x222FFC, ERROR_INVALID_FUNCTION, 0}}) {
    DWORD error = 0;
    User([&] {
      // The 99 makes sure that the call itself stores the count, including a count of 0 on
      // failure.
      returned = 99;
      ok = DeviceIoControl(h, c.code, nullptr, 0, out.data(), 4, &returned, nullptr);
      error = GetLastError();
    });
    EXPECT_FALSE(ok) << std::hex << c.code;
    EXPECT_EQ(c.error, error) << std::hex << c.code;
    EXPECT_EQ(c.returned, returned) << std::hex << c.code;  // a warning still returns its octets
  }
  Close(h);
}

TEST_F(FileIoTest, OverlappedRequestIsPendingUntilTheDriverCompletesIt) {
  HANDLE h = Open(kDevice, FILE_FLAG_OVERLAPPED);
  OVERLAPPED ov{};
  Bytes buffer(16, 0);
  DWORD error = 0, n = 0;
  User([&] {
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The byte count is passed as null, since an overlapped read has none to give yet. The count
    // comes from GetOverlappedResult.
    EXPECT_FALSE(ReadFile(h, buffer.data(), 16, nullptr, &ov));
    error = GetLastError();
    EXPECT_FALSE(GetOverlappedResult(h, &ov, &n, FALSE));
    EXPECT_EQ(ERROR_IO_INCOMPLETE, GetLastError());
  });
  EXPECT_EQ(ERROR_IO_PENDING, error);
  EXPECT_FALSE(HasOverlappedIoCompleted(&ov));
  EXPECT_EQ(1u, io_test_device::Held());
  // Completes the read from the test thread with three octets. The status, the event and the data
  // in the caller's buffer must all be there straight afterwards.
  io_test_device::CompleteOldest(0, {9, 8, 7});
  EXPECT_TRUE(HasOverlappedIoCompleted(&ov));
  User([&] {
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ov.hEvent, 0));
    EXPECT_TRUE(GetOverlappedResult(h, &ov, &n, TRUE));
    CloseHandle(ov.hEvent);
  });
  EXPECT_EQ(3u, n);
  EXPECT_EQ((Bytes{9, 8, 7}), Bytes(buffer.begin(), buffer.begin() + 3));
  Close(h);
}

TEST_F(FileIoTest, WaitOnTheFileWhenTheRequestHasNoEvent) {
  HANDLE h = Open(kDevice, FILE_FLAG_OVERLAPPED);
  OVERLAPPED ov{};
  Bytes buffer(4, 0);
  DWORD n = 0;
  bool done = false;
  HANDLE waiter = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto* args = static_cast<std::tuple<HANDLE, OVERLAPPED*, Bytes*, DWORD*, bool*>*>(p);
        auto [file, o, b, count, flag] = *args;
        delete args;
        ReadFile(file, b->data(), 4, nullptr, o);
        *flag = GetOverlappedResult(file, o, count, TRUE) != 0;
        return 0;
      },
      new std::tuple<HANDLE, OVERLAPPED*, Bytes*, DWORD*, bool*>(h, &ov, &buffer, &n, &done), 0, nullptr);
  // Waits until the device holds the read, because there is nothing to complete before that.
  platform::run_until([] { return io_test_device::Held() == 1; }, platform::seconds(1));
  io_test_device::CompleteOldest(0, {1, 2});
  platform::run_until([&] { return WaitForSingleObject(waiter, 0) == WAIT_OBJECT_0; }, platform::seconds(1));
  CloseHandle(waiter);
  EXPECT_TRUE(done);
  EXPECT_EQ(2u, n);
  Close(h);
}

TEST_F(FileIoTest, CancelIoTakesTheCallersRequestsAndCancelIoExOneOrAll) {
  HANDLE h = Open(kDevice, FILE_FLAG_OVERLAPPED);
  OVERLAPPED a{}, b{}, c{};
  Bytes buffer(4, 0);
  // Each User call is a thread of its own, so a and b belong to one thread and c to another. That
  // is what sets CancelIo and CancelIoEx apart below.
  User([&] {
    ReadFile(h, buffer.data(), 4, nullptr, &a);
    DeviceIoControl(h, io_test_device::kHold, nullptr, 0, nullptr, 0, nullptr, &b);
  });
  User([&] { ReadFile(h, buffer.data(), 4, nullptr, &c); });
  ASSERT_EQ(3u, io_test_device::Held());
  User([&] { EXPECT_TRUE(CancelIo(h)); });  // another thread's: none of its own
  EXPECT_EQ(3u, io_test_device::Held());
  // CancelIoEx goes by the OVERLAPPED and not by the calling thread, so it takes b alone and
  // leaves two requests held.
  User([&] { EXPECT_TRUE(CancelIoEx(h, &b)); });
  EXPECT_EQ(2u, io_test_device::Held());
  EXPECT_EQ(0xC0000120u, b.Internal);  // STATUS_CANCELLED
  EXPECT_EQ(0x103u, a.Internal);       // STATUS_PENDING
  User([&] {
    DWORD n = 0;
    EXPECT_FALSE(GetOverlappedResult(h, &b, &n, TRUE));
    EXPECT_EQ(ERROR_OPERATION_ABORTED, GetLastError());
    // A null OVERLAPPED cancels everything left on the handle, here a and c. The second call finds
    // nothing and says so.
    EXPECT_TRUE(CancelIoEx(h, nullptr));
    EXPECT_FALSE(CancelIoEx(h, nullptr));
    EXPECT_EQ(ERROR_NOT_FOUND, GetLastError());
  });
  EXPECT_EQ(0u, io_test_device::Held());
  Close(h);
}

// A reader that issues the next read on an OVERLAPPED as soon as it sees the
// last one complete, while another thread completes them: the event it
// resets for the new read is never set by the old read's completion.
TEST_F(FileIoTest, OverlappedReusedTheMomentItCompletesKeepsItsEventReset) {
  HANDLE h = Open(kDevice, FILE_FLAG_OVERLAPPED);
  constexpr int kReads = 3000;
  std::atomic<int> early{0};
  Bytes buffer(4, 0);
  // The completer is another processor: an OS thread of its own (platform
  // threads take turns), spinning rather than waiting, as the reader does, so
  // that a completion and the next issue meet as closely as they can.
  std::thread completer([] {
    for (int done = 0; done < kReads;) {
      if (io_test_device::Held() != 0) {
        io_test_device::CompleteOldest(0, {1});
        ++done;
      }
    }
  });
  User([&] {
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    for (int i = 0; i < kReads; ++i) {
      if (!ReadFile(h, buffer.data(), 4, nullptr, &ov) && GetLastError() != ERROR_IO_PENDING) break;
      // The event first: a completion sets the status before the event.
      if (WaitForSingleObject(ov.hEvent, 0) == WAIT_OBJECT_0 && !HasOverlappedIoCompleted(&ov)) ++early;
      while (!HasOverlappedIoCompleted(&ov)) {
      }
    }
    CloseHandle(ov.hEvent);
  });
  completer.join();
  EXPECT_EQ(0, early.load()) << "an event set while its read was pending";
  io_test_device::TakeCalls();
  Close(h);
}

TEST_F(FileIoTest, LastHandleSendsCleanupAndTheCloseFollowsTheLastRequest) {
  HANDLE h = Open(kDevice, FILE_FLAG_OVERLAPPED);
  OVERLAPPED ov{};
  Bytes buffer(4, 0);
  User([&] { ReadFile(h, buffer.data(), 4, nullptr, &ov); });
  // Drops the create call, so the lists below hold only what closing causes.
  io_test_device::TakeCalls();
  Close(h);  // the read is still held by the device
  EXPECT_EQ((Calls{"cleanup"}), io_test_device::TakeCalls());
  // The pending read kept the file object alive after its last handle was gone. Completing it
  // removes the last reference, and only then does the driver get its close.
  io_test_device::CompleteOldest(0, {});
  EXPECT_EQ((Calls{"close"}), io_test_device::TakeCalls());
}

TEST_F(FileIoTest, NamesGoToTheOpenerOfTheLongestPrefix) {
  std::vector<std::wstring> asked;
  // This prefix is longer than the device's own name, so it wins for names below Special. The
  // match ignores case, but the opener gets the name as the caller wrote it, and the error it sets
  // reaches the caller.
  const int token = platform::win32::register_opener(L"\\\\.\\IoTestDev\\Special\\", [&](LPCWSTR name, DWORD, DWORD, DWORD, DWORD) {
    asked.push_back(name);
    SetLastError(ERROR_PIPE_BUSY);
    return INVALID_HANDLE_VALUE;
  });
  DWORD error = 0;
  User([&] {
    CreateFileW(L"\\\\.\\IOTESTDEV\\special\\x", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    error = GetLastError();
  });
  EXPECT_EQ(ERROR_PIPE_BUSY, error);
  EXPECT_EQ(std::vector<std::wstring>{L"\\\\.\\IOTESTDEV\\special\\x"}, asked);
  HANDLE h = Open(L"\\\\.\\IoTestDev\\Other");  // still the device's
  EXPECT_NE(INVALID_HANDLE_VALUE, h);
  Close(h);
  // The opener holds a reference to the local list, so it has to be removed before the test
  // returns.
  platform::win32::unregister_opener(token);
}

}  // namespace
