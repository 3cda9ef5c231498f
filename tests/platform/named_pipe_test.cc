// Named pipes between programs of the PC: one exchange as the service and
// the library make it, the single instance, waits for an instance, the
// DACL against the client's token, short reads, closed and disconnected
// ends, cancellation, writes that wait for room.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32/process.h"
#include "platform/win32/win32.h"
#include "tests/support/virtual_time.h"

namespace {

using platform::win32::Token;
using Bytes = std::vector<uint8_t>;
constexpr LPCWSTR kPipe = L"\\\\.\\pipe\\TestPipe";
constexpr DWORD kOpenMode = PIPE_ACCESS_DUPLEX | WRITE_DAC | FILE_FLAG_OVERLAPPED;  // 0x40040003
// These three flags are all 0: a byte pipe has no message bounds, so a read may return part of a
// write or several writes together.
constexpr DWORD kPipeMode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT;

struct Program {
  Token token;
  std::function<void()> body;
};

// Runs the programs side by side, each as its own process, until all have ended.
void Together(std::vector<Program> programs) {
  // The shared pointers keep the processes at hand so that ended() can be asked. The bodies refer
  // to the test's locals, so Together must not return while one still runs; the limit of 600
  // seconds turns a hang into a failure.
  std::vector<std::shared_ptr<platform::win32::Process>> running;
  for (auto& p : programs) {
    platform::win32::StartOptions options;
    options.token = p.token;
    running.push_back(platform::win32::start_process(L"C:\\Windows\\System32\\program.exe",
                                                     [body = p.body] {
                                                       body();
                                                       return 0;
                                                     },
                                                     options));
  }
  ASSERT_TRUE(platform::run_until(
      [&] {
        for (auto& p : running) {
          if (!p->ended()) return false;
        }
        return true;
      },
      platform::seconds(600)));
}

// Creates the pipe with one instance at most, so a second call fails while the first is open.
// Without an SDDL string, or with one that does not convert, no security attributes are passed and
// the default DACL applies. The descriptor is needed during the call alone and is freed right
// after it. out_size is the room for octets from server to client.
HANDLE Create(LPCWSTR sddl = nullptr, DWORD out_size = 1024, DWORD open_mode = kOpenMode) {
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, FALSE};
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (sddl && ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr)) {
    sa.lpSecurityDescriptor = sd;
  }
  HANDLE h = CreateNamedPipeW(kPipe, open_mode, kPipeMode, 1, out_size, 1024, 0, sd ? &sa : nullptr);
  if (sd) LocalFree(sd);
  return h;
}

// Opens the client's end for synchronous use and does not wait for a free instance. It asks for
// reading and writing together, so a DACL that grants one of them is not enough.
HANDLE Open() {
  return CreateFileW(kPipe, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// ReadFile's outcome: the octets read, or the error.
struct Read {
  Bytes octets;
  DWORD error = 0;
};
// The buffer starts at the size asked and is cut to what arrived: 12 asked and 9 received leaves 9
// octets. On failure octets is empty and error is set, read before another call can change it.
Read ReadSome(HANDLE h, DWORD size) {
  Read r;
  r.octets.resize(size);
  DWORD got = 0;
  if (!ReadFile(h, r.octets.data(), size, &got, nullptr)) {
    r.error = GetLastError();
    got = 0;
  }
  r.octets.resize(got);
  return r;
}

class NamedPipeTest : public VirtualTimeTest {
 protected:
  void TearDown() override {
    // Processes must be gone before the counts mean anything: what is left after that is an
    // instance or a request that outlived its handles. The base class is torn down last, since
    // run_until still needs the platform.
    platform::run_until([] { return platform::win32::live_processes().empty(); }, platform::seconds(60));
    EXPECT_EQ(0u, platform::win32::pipes::instance_count());
    EXPECT_EQ(0u, platform::win32::pipes::waiting_requests());
    VirtualTimeTest::TearDown();
  }
};

// The service's status message: the server creates the pipe, connects
// overlapped, waits for the client, writes 9 octets and closes; the client
// waits for the pipe, opens it and reads what was written, then the end.
TEST_F(NamedPipeTest, OneMessageFromServerToClient) {
  DWORD connect_error = 0, wait_result = 0, written = 0;
  // Times start at -1, which no clock reading gives, so a step that was not reached cannot pass
  // for time 0.
  int64_t connected_at = -1;
  Read first, second;
  const Bytes message{0x55, 0x44, 0x33, 0x22, 0x11, 0, 0, 0, 1};
  Together({{Token::LocalSystem(),
             [&] {
               HANDLE pipe = Create(L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;AU)");
               ASSERT_NE(INVALID_HANDLE_VALUE, pipe);
               OVERLAPPED o{};
               o.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
               // No client is there yet, so the call returns FALSE with ERROR_IO_PENDING and the
               // event is set later. The error is read at once, before another call replaces it.
               EXPECT_FALSE(ConnectNamedPipe(pipe, &o));
               connect_error = GetLastError();
               wait_result = WaitForSingleObject(o.hEvent, 1000);
               connected_at = platform::now_ns();
               CloseHandle(o.hEvent);
               EXPECT_TRUE(WriteFile(pipe, message.data(), 9, &written, nullptr));
               CloseHandle(pipe);
             }},
            {Token::User(L"alice"), [&] {
               Sleep(20);
               // The server has been listening since time 0, so this returns at once and the open
               // takes place at 20 ms, the time expected in connected_at.
               ASSERT_TRUE(WaitNamedPipeW(kPipe, NMPWAIT_WAIT_FOREVER));
               HANDLE h = Open();
               ASSERT_NE(INVALID_HANDLE_VALUE, h);
               Sleep(5);  // the server writes and closes first
               // The server has closed by now, yet its 9 octets are still there to read; the end
               // shows up in the second read.
               first = ReadSome(h, 12);
               second = ReadSome(h, 12);
               CloseHandle(h);
             }}});
  EXPECT_EQ(ERROR_IO_PENDING, connect_error);
  EXPECT_EQ(WAIT_OBJECT_0, wait_result);
  EXPECT_EQ(platform::ms(20), connected_at);
  EXPECT_EQ(9u, written);
  EXPECT_EQ(message, first.octets);  // fewer octets than asked
  EXPECT_EQ(0u, first.error);
  EXPECT_EQ(ERROR_BROKEN_PIPE, second.error);
}

TEST_F(NamedPipeTest, OneInstanceAndWhatClientsFind) {
  // One process plays both server and client here. In the error fields 0 stands for success, so an
  // open that wrongly works shows up as a mismatch.
  struct Outcome {
    DWORD second_create = 0, busy_open = 0, missing_open = 0, missing_wait = 0, timed_wait = 0;
    int64_t missing_wait_at = -1, timed_wait_took = -1;
    BOOL recreated = FALSE;
  } o;
  Together({{Token::LocalSystem(), [&] {
               const int64_t start = platform::now_ns();
               o.missing_wait = WaitNamedPipeW(kPipe, NMPWAIT_WAIT_FOREVER) ? 0 : GetLastError();
               o.missing_wait_at = platform::now_ns() - start;
               o.missing_open = Open() == INVALID_HANDLE_VALUE ? GetLastError() : 0;
               HANDLE pipe = Create();
               HANDLE again = Create();
               o.second_create = again == INVALID_HANDLE_VALUE ? GetLastError() : 0;
               HANDLE client = Open();  // before ConnectNamedPipe: connected all the same
               EXPECT_NE(INVALID_HANDLE_VALUE, client);
               // FALSE with ERROR_PIPE_CONNECTED means that a client was faster, not that the
               // connect failed: the pipe can be used as it is.
               EXPECT_FALSE(ConnectNamedPipe(pipe, nullptr));
               EXPECT_EQ(ERROR_PIPE_CONNECTED, GetLastError());
               o.busy_open = Open() == INVALID_HANDLE_VALUE ? GetLastError() : 0;
               const int64_t before = platform::now_ns();
               // The sole instance is taken and nobody makes it listen again, so the wait runs its
               // full 300 ms. Compare the first wait, which found no instance by that name and
               // gave up at once.
               o.timed_wait = WaitNamedPipeW(kPipe, 300) ? 0 : GetLastError();
               o.timed_wait_took = platform::now_ns() - before;
               CloseHandle(client);
               CloseHandle(pipe);
               // With both ends closed the one instance is gone, so the name can be created anew.
               HANDLE fresh = Create();
               o.recreated = fresh != INVALID_HANDLE_VALUE;
               CloseHandle(fresh);
             }}});
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), o.missing_wait);
  EXPECT_EQ(0, o.missing_wait_at);  // at once, even when told to wait forever
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), o.missing_open);
  EXPECT_EQ(static_cast<DWORD>(ERROR_PIPE_BUSY), o.second_create);
  EXPECT_EQ(static_cast<DWORD>(ERROR_PIPE_BUSY), o.busy_open);
  EXPECT_EQ(static_cast<DWORD>(ERROR_SEM_TIMEOUT), o.timed_wait);
  EXPECT_EQ(platform::ms(300), o.timed_wait_took);
  EXPECT_TRUE(o.recreated);
}

// A client that waits forever gets the instance once the server disconnects
// the one before and connects again; the first client's handle is then no
// longer connected, and what it had not read is gone.
TEST_F(NamedPipeTest, WaitingClientGetsTheInstanceAfterADisconnect) {
  // The times add up so: alice opens at 10 ms, the server disconnects at 110, alice reads at 160,
  // and the server connects again at 210, which is when bob gets in.
  int64_t second_in_at = -1;
  Read first_after, second_read;
  Together({{Token::LocalSystem(),
             [&] {
               HANDLE pipe = Create(L"D:(A;;GA;;;SY)(A;;GRGW;;;AU)");
               ASSERT_TRUE(ConnectNamedPipe(pipe, nullptr));  // synchronous: waits for the first client
               DWORD n = 0;
               WriteFile(pipe, "abc", 3, &n, nullptr);
               Sleep(100);
               EXPECT_TRUE(DisconnectNamedPipe(pipe));
               // From 110 to 210 ms the instance is neither connected nor listening. Bob has to go
               // on waiting through this, although alice's connection is already cut.
               Sleep(100);
               ASSERT_TRUE(ConnectNamedPipe(pipe, nullptr));
               WriteFile(pipe, "xyz", 3, &n, nullptr);
               // Gives bob time to read before the server's end closes.
               Sleep(10);
               CloseHandle(pipe);
             }},
            {Token::User(L"alice"),
             [&] {
               Sleep(10);
               HANDLE h = Open();
               // Alice wakes at 160 ms, after the disconnect and before the next connect. The
               // "abc" she had not read is lost, and her handle reports that it is not connected.
               Sleep(150);
               first_after = ReadSome(h, 3);
               CloseHandle(h);
             }},
            {Token::User(L"bob"), [&] {
               Sleep(20);
               EXPECT_TRUE(WaitNamedPipeW(kPipe, NMPWAIT_WAIT_FOREVER));
               HANDLE h = Open();
               second_in_at = platform::now_ns();
               second_read = ReadSome(h, 3);
               CloseHandle(h);
             }}});
  EXPECT_EQ(static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED), first_after.error);
  EXPECT_EQ(platform::ms(210), second_in_at);
  EXPECT_EQ((Bytes{'x', 'y', 'z'}), second_read.octets);
}

TEST_F(NamedPipeTest, TheDaclDecidesWhoOpens) {
  struct Case {
    const char* name;
    LPCWSTR sddl;  // null: the default, the creator and SYSTEM
    Token client;
    DWORD error;
  };
  // The pipe's creator is alice in each case. The second shows that having created it gives her no
  // access when the DACL names SYSTEM alone. The third fails because Open also asks to write. In
  // the last two the default DACL lets in SYSTEM but not bob.
  const Case cases[] = {
      {"status pipe, a user", L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;AU)", Token::User(L"alice"), 0},
      {"SYSTEM alone, a user", L"D:(A;;GA;;;SY)", Token::User(L"alice"), ERROR_ACCESS_DENIED},
      {"read only, a user", L"D:(A;;GA;;;SY)(A;;GR;;;AU)", Token::User(L"alice"), ERROR_ACCESS_DENIED},
      {"default, another user", nullptr, Token::User(L"bob"), ERROR_ACCESS_DENIED},
      {"default, SYSTEM", nullptr, Token::LocalSystem(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Neither success nor an error expected here, so a client that never got to its open is
    // noticed.
    DWORD error = 0xFFFF;
    HANDLE pipe = INVALID_HANDLE_VALUE;
    Together({{Token::User(L"alice"), [&] {
                 pipe = Create(c.sddl);
                 // The pipe exists from 0 to 50 ms and the client tries at 10. No ConnectNamedPipe
                 // is needed, since a new instance can be opened straight away.
                 Sleep(50);
                 CloseHandle(pipe);
               }},
              {c.client, [&] {
                 Sleep(10);
                 HANDLE h = Open();
                 error = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
                 if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
               }}});
    // Without this check a failed create could be taken for the DACL's doing.
    EXPECT_NE(INVALID_HANDLE_VALUE, pipe);
    EXPECT_EQ(c.error, error);
  }
}

// Each end after the other has gone: a read has what was sent, then the end;
// a write fails; a new connect finds no client until the server disconnects.
TEST_F(NamedPipeTest, AClosedClientLeavesItsOctetsAndThenTheEnd) {
  Read first, second;
  DWORD write_error = 0, connect_error = 0;
  Together({{Token::LocalSystem(),
             [&] {
               HANDLE pipe = Create();
               ConnectNamedPipe(pipe, nullptr);
               // The client opens at 10 ms, writes and closes; by 60 ms its end is gone and 5
               // octets wait in the buffer.
               Sleep(50);
               first = ReadSome(pipe, 12);
               second = ReadSome(pipe, 12);
               DWORD n = 0;
               write_error = WriteFile(pipe, "x", 1, &n, nullptr) ? 0 : GetLastError();
               // The instance still belongs to the client that left. DisconnectNamedPipe would
               // have to come first, so this fails instead of waiting for somebody new.
               connect_error = ConnectNamedPipe(pipe, nullptr) ? 0 : GetLastError();
               CloseHandle(pipe);
             }},
            {Token::LocalSystem(), [&] {
               Sleep(10);
               HANDLE h = Open();
               DWORD n = 0;
               WriteFile(h, "\x01\x02\x03\x04\x05", 5, &n, nullptr);
               CloseHandle(h);
             }}});
  EXPECT_EQ((Bytes{1, 2, 3, 4, 5}), first.octets);
  EXPECT_EQ(static_cast<DWORD>(ERROR_BROKEN_PIPE), second.error);
  EXPECT_EQ(static_cast<DWORD>(ERROR_NO_DATA), write_error);
  EXPECT_EQ(static_cast<DWORD>(ERROR_NO_DATA), connect_error);
}

// A pending overlapped connect ends with ERROR_OPERATION_ABORTED when it is
// cancelled and when its handle closes; a synchronous read waits for octets.
TEST_F(NamedPipeTest, PendingRequestsEndWithTheirHandleOrACancel) {
  DWORD cancelled = 0, closed = 0;
  Read waited;
  int64_t read_at = -1;
  Together({{Token::LocalSystem(),
             [&] {
               HANDLE pipe = Create();
               OVERLAPPED o{};
               o.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
               ConnectNamedPipe(pipe, &o);
               EXPECT_TRUE(CancelIoEx(pipe, &o));
               DWORD n = 0;
               // TRUE waits until the request has really ended. That must be so before the same
               // OVERLAPPED goes into the next connect.
               cancelled = GetOverlappedResult(pipe, &o, &n, TRUE) ? 0 : GetLastError();
               EXPECT_FALSE(ConnectNamedPipe(pipe, &o));
               EXPECT_EQ(ERROR_IO_PENDING, GetLastError());
               CloseHandle(pipe);
               // The pipe handle is closed already; the wait goes by the event in o, which is why
               // that event is closed after this and not before.
               closed = GetOverlappedResult(pipe, &o, &n, TRUE) ? 0 : GetLastError();
               CloseHandle(o.hEvent);

               // The first half took no time on the clock, so this second pipe is the one the
               // client finds at 10 ms. The server connects then, sleeps 70 ms and writes at 80,
               // which is when the waiting read returns.
               pipe = Create();
               ConnectNamedPipe(pipe, nullptr);
               Sleep(70);
               WriteFile(pipe, "ab", 2, &n, nullptr);
               Sleep(10);
               CloseHandle(pipe);
             }},
            {Token::LocalSystem(), [&] {
               Sleep(10);
               HANDLE h = Open();
               waited = ReadSome(h, 12);
               read_at = platform::now_ns();
               CloseHandle(h);
             }}});
  EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), cancelled);
  EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), closed);
  EXPECT_EQ((Bytes{'a', 'b'}), waited.octets);
  EXPECT_EQ(platform::ms(80), read_at);
}

// A synchronous write larger than the buffer waits until the reader has
// taken enough; the reader gets the octets in order, in pieces.
TEST_F(NamedPipeTest, AWriteWaitsForRoomInTheBuffer) {
  // Octet i has the value i, so a lost, doubled or swapped piece shows in the comparison.
  Bytes sent(40);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i);
  Bytes received;
  int64_t written_at = -1;
  Together({{Token::LocalSystem(),
             [&] {
               HANDLE pipe = Create(nullptr, 16);
               ConnectNamedPipe(pipe, nullptr);
               DWORD n = 0;
               // With 16 octets of room the 40 cannot all go in at once. The reader takes 12 at 20
               // ms, which leaves 28, and 12 more at 30 ms, which leaves 16. Those just fit, so 30
               // ms is the earliest time the write can end.
               EXPECT_TRUE(WriteFile(pipe, sent.data(), 40, &n, nullptr));
               EXPECT_EQ(40u, n);
               written_at = platform::now_ns();
               CloseHandle(pipe);
             }},
            {Token::LocalSystem(), [&] {
               Sleep(10);
               HANDLE h = Open();
               for (;;) {
                 Sleep(10);
                 Read r = ReadSome(h, 12);
                 // Reads of 12, 12, 12 and 4 bring the 40 octets, the last of them after the
                 // server may have closed. The next read then fails with the end of the pipe and
                 // stops the loop.
                 if (r.error) break;
                 received.insert(received.end(), r.octets.begin(), r.octets.end());
               }
               CloseHandle(h);
             }}});
  EXPECT_EQ(sent, received);
  EXPECT_GE(written_at, platform::ms(30));
}

// An end's pending read does not hold back its write: the client answers
// what the server wrote, and the server's read, issued first, gets it.
TEST_F(NamedPipeTest, AnEndsReadAndWriteWaitApart) {
  Bytes server_got, client_got;
  Together({{Token::LocalSystem(),
             [&] {
               HANDLE pipe = Create();
               ConnectNamedPipe(pipe, nullptr);
               // Two requests are under way on one handle, so each needs its own OVERLAPPED and
               // its own event; a shared one could not tell which had ended.
               OVERLAPPED read{}, write{};
               read.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
               write.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
               uint8_t buffer[8] = {};
               DWORD n = 0;
               EXPECT_FALSE(ReadFile(pipe, buffer, sizeof(buffer), &n, &read));
               EXPECT_EQ(ERROR_IO_PENDING, GetLastError());
               // The 4 octets fit the buffer, so the write ends at once even though the read
               // issued before it is still waiting.
               EXPECT_TRUE(WriteFile(pipe, "ping", 4, &n, &write));
               // Waits for the client's answer and puts the count of the read in n, over that of
               // the write. buffer must live until then, since the pending read fills it.
               EXPECT_TRUE(GetOverlappedResult(pipe, &read, &n, TRUE));
               server_got.assign(buffer, buffer + n);
               CloseHandle(read.hEvent);
               CloseHandle(write.hEvent);
               CloseHandle(pipe);
             }},
            {Token::LocalSystem(), [&] {
               Sleep(10);
               HANDLE h = Open();
               client_got = ReadSome(h, 4).octets;
               DWORD n = 0;
               WriteFile(h, "pong", 4, &n, nullptr);
               // Keeps the client's end open a little longer, so the server takes the answer from
               // a pipe that is still connected.
               Sleep(10);
               CloseHandle(h);
             }}});
  EXPECT_EQ((Bytes{'p', 'i', 'n', 'g'}), client_got);
  EXPECT_EQ((Bytes{'p', 'o', 'n', 'g'}), server_got);
}

}  // namespace
