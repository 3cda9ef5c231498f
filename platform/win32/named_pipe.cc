/*
 * Models byte-mode named pipes: CreateNamedPipeW adds an Instance to the named Pipe in a shared
 * table, and OpenPipe joins a client to a listening one. Both ends are PipeEnd handles whose
 * reads, writes and connects become Requests queued on the Instance; Pump moves octets between
 * those queues and two buffers, one for each direction. The table's one mutex guards the pipes'
 * state. Requests finished under it are collected in a list, and Tell signals their callers after
 * the lock is released. A server reuses an instance by calling DisconnectNamedPipe and then
 * ConnectNamedPipe.
 */
#include "platform/win32/named_pipe.h"

#include <algorithm>
#include <cwctype>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/kernel/clock.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/status.h"
#include "platform/win32/file_io.h"
#include "platform/win32/file_openers.h"
#include "platform/win32/process.h"
#include "platform/win32/security.h"
#include "platform/win32/sync.h"

namespace platform::win32 {
namespace {

constexpr wchar_t kPipePrefix[] = L"\\\\.\\pipe\\";
constexpr size_t kPipePrefixLength = 9;
constexpr DWORD kDefaultWaitMs = 50;  // a pipe created with time-out 0
constexpr DWORD kFileReadData = 0x0001;
constexpr DWORD kFileWriteData = 0x0002;
constexpr GenericMapping kFileMapping{0x120089, 0x120116, 0x1200A0, 0x1F01FF};

// A flag other threads wait on through the platform's waits.
class Flag {
 public:
  // A notification event stays signalled once set, so a set that comes before the wait is not
  // lost. Nothing here resets it, so a Flag serves for one wake only.
  Flag() { platform::detail::init_header(&header_, platform::detail::kNotificationEvent, 0); }
  // Takes the dispatcher lock, and WakeWaiters calls this with the table lock held; code that
  // holds the dispatcher lock must therefore not take the table lock.
  void set() {
    std::lock_guard<platform::detail::DispatcherLock> guard(platform::detail::dispatcher_lock());
    header_.SignalState = 1;
    platform::detail::wake_waiters_locked(&header_);
  }
  // False when the time ran out first.
  bool wait(std::optional<int64_t> timeout_ns) {
    DISPATCHER_HEADER* h = &header_;
    return platform::detail::wait_for_objects(&h, 1, false, timeout_ns) != STATUS_TIMEOUT;
  }

 private:
  DISPATCHER_HEADER header_;
};

// One operation in progress, shared by the queue it waits in and the call that issued it. The
// buffers stay the caller's, so a request must leave its queue before its caller's memory goes
// away.
struct Request {
  enum Kind { kConnect, kRead, kWrite } kind = kConnect;
  uint8_t* in = nullptr;
  const uint8_t* out = nullptr;
  DWORD size = 0;
  // For a write, the octets already in the buffer, so a partly accepted write resumes from here; a
  // read gets its count when it finishes.
  DWORD moved = 0;
  LPOVERLAPPED overlapped = nullptr;  // null for a synchronous request
  DWORD thread = 0;
  std::weak_ptr<Process> process;
  NTSTATUS status = STATUS_PENDING;
  Flag finished;
};
using RequestPtr = std::shared_ptr<Request>;

// OpenPipe takes an instance from kListening to kConnected, and closing either end then makes it
// kClosing, where leftover octets can still be read. Disconnect leads to kDisconnected from any
// state but kListening, and only a new Connect returns it to kListening.
enum class State { kListening, kConnected, kClosing, kDisconnected };

struct Instance;

// A pipe's name, alive while one of its instances has its server handle open.
struct Pipe {
  std::wstring key;
  Security security;
  DWORD max_instances = 1;
  DWORD default_timeout_ms = kDefaultWaitMs;
  // Pipe and Instance hold shared pointers to each other. Closing the server handle removes the
  // instance from this list, which breaks the cycle and lets both be freed.
  std::vector<std::shared_ptr<Instance>> instances;  // those whose server handle is open
  std::vector<std::shared_ptr<Flag>> waiters;  // WaitNamedPipeW
};

struct Instance {
  std::shared_ptr<Pipe> pipe;
  DWORD open_mode = 0;
  State state = State::kListening;
  bool server_open = true;
  bool client_open = false;      // the connected client's handle
  // Disconnect sets this to 0; client numbers start at 1, so an old client handle no longer
  // matches after that.
  uint64_t client_session = 0;   // which client handle is the connected one
  std::deque<uint8_t> to_client;
  std::deque<uint8_t> to_server;
  size_t to_client_capacity = 1;
  size_t to_server_capacity = 1;
  // Connects, reads and writes share this queue; Pump picks by kind, so a waiting write does not
  // hold up a read.
  std::deque<RequestPtr> server_requests;
  std::deque<RequestPtr> client_requests;
};

struct Table {
  std::mutex lock;
  std::map<std::wstring, std::shared_ptr<Pipe>> pipes;
  uint64_t next_session = 1;
  size_t waiting = 0;
};

Table& table() {
  static Table* t = new Table;
  return *t;
}

std::wstring Fold(const std::wstring& text) {
  std::wstring folded = text;
  for (auto& c : folded) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return folded;
}

bool IsPipeName(const std::wstring& folded) {
  // The text must be folded already, since the prefix is compared in lower case. The strict size
  // test refuses the bare prefix, which is 9 characters with no name after it.
  return folded.size() > kPipePrefixLength && folded.compare(0, kPipePrefixLength, kPipePrefix) == 0;
}

// A server need not have called ConnectNamedPipe: a new instance starts out listening, so a client
// can take it first, and the later connect then reports ERROR_PIPE_CONNECTED.
bool Free(const Instance& i) { return i.server_open && i.state == State::kListening && !i.client_open; }

// Requests finished under the lock; told to their callers once it is released.
using Finished = std::vector<RequestPtr>;

// Only records the result, under the lock; the caller must also take the request out of its queue
// and see that the list reaches Tell.
void Finish(const RequestPtr& r, NTSTATUS status, DWORD information, Finished* done) {
  r->status = status;
  r->moved = information;
  done->push_back(r);
}

void Tell(const Finished& done) {
  for (const RequestPtr& r : done) {
    if (r->overlapped) {
      // A process that is ending has no thread left to read its OVERLAPPED.
      auto process = r->process.lock();
      if (process && process->exit_code() != STILL_ACTIVE) continue;
      LPOVERLAPPED o = r->overlapped;
      // The count is stored before the status, and the status with release order, so a thread that
      // sees the status change through an acquire load also sees the count. The event comes last,
      // so a thread it wakes finds both.
      __atomic_store_n(&o->InternalHigh, static_cast<ULONG_PTR>(r->moved), __ATOMIC_RELAXED);
      __atomic_store_n(&o->Internal, static_cast<ULONG_PTR>(static_cast<uint32_t>(r->status)), __ATOMIC_RELEASE);
      if (o->hEvent) SetEvent(o->hEvent);
    } else {
      r->finished.set();
    }
  }
}

void WakeWaiters(Pipe& p) {
  for (auto& w : p.waiters) w->set();
  p.waiters.clear();
}

// Moves octets between the ends' buffers and their waiting requests until
// nothing more can move.
void Pump(Instance& i, Finished* done) {
  // Reads and writes of one end wait apart: each kind in its own order.
  auto first = [](std::deque<RequestPtr>& q, Request::Kind kind) {
    return std::find_if(q.begin(), q.end(), [kind](const RequestPtr& r) { return r->kind == kind; });
  };
  // Finishes waiting reads from one buffer. A read does not wait for its full size: one that asks
  // for 100 octets with 30 buffered finishes with 30.
  auto serve = [&](std::deque<RequestPtr>& requests, std::deque<uint8_t>& buffer, bool writer_open) {
    bool moved = false;
    for (auto it = first(requests, Request::kRead); it != requests.end(); it = first(requests, Request::kRead)) {
      const RequestPtr r = *it;
      if (buffer.empty()) {
        // An empty buffer ends a read only when the writer is gone; leftover octets are delivered
        // first, and only then does the reader get STATUS_PIPE_BROKEN.
        if (writer_open) break;
        Finish(r, STATUS_PIPE_BROKEN, 0, done);
      } else {
        const size_t n = std::min<size_t>(r->size, buffer.size());
        std::copy_n(buffer.begin(), n, r->in);
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        Finish(r, STATUS_SUCCESS, static_cast<DWORD>(n), done);
      }
      requests.erase(it);
      moved = true;
    }
    return moved;
  };
  // Moves waiting writes into a buffer. A write finishes only when its last octet is in: with
  // capacity 4 and an empty buffer, a write of 10 puts in 4 and waits with moved at 4.
  auto fill = [&](std::deque<RequestPtr>& requests, std::deque<uint8_t>& buffer, size_t capacity, bool reader_open) {
    bool moved = false;
    for (auto it = first(requests, Request::kWrite); it != requests.end(); it = first(requests, Request::kWrite)) {
      const RequestPtr r = *it;
      if (!reader_open) {
        Finish(r, STATUS_PIPE_CLOSING, r->moved, done);
        requests.erase(it);
        moved = true;
        continue;
      }
      const size_t room = buffer.size() < capacity ? capacity - buffer.size() : 0;
      const size_t n = std::min<size_t>(room, r->size - r->moved);
      if (n == 0) break;
      buffer.insert(buffer.end(), r->out + r->moved, r->out + r->moved + n);
      r->moved += static_cast<DWORD>(n);
      moved = true;
      // The partly moved write stays the first of its kind in the queue, so octets of a later
      // write cannot get in between.
      if (r->moved < r->size) break;
      Finish(r, STATUS_SUCCESS, r->moved, done);
      requests.erase(it);
    }
    return moved;
  };
  const bool connected = i.state == State::kConnected || i.state == State::kClosing;
  if (!connected) return;
  // In kClosing neither end counts as open, so remaining reads drain the buffer and then fail,
  // while writes fail at once.
  const bool client = i.client_open && i.state == State::kConnected;
  // Reads make room for writes, and writes bring octets for reads, so this repeats until a pass
  // moves nothing. Take capacity 4, a server write of 10 and a client read of 6: the first pass
  // buffers 4, the second gives the read those 4 and buffers 4 more, and the third moves nothing,
  // leaving the write waiting at 8.
  for (bool progress = true; progress;) {
    progress = false;
    progress |= serve(i.client_requests, i.to_client, i.server_open && i.state == State::kConnected);
    progress |= serve(i.server_requests, i.to_server, client);
    progress |= fill(i.server_requests, i.to_client, i.to_client_capacity, client);
    progress |= fill(i.client_requests, i.to_server, i.to_server_capacity, i.server_open && i.state == State::kConnected);
  }
}

void FinishAll(std::deque<RequestPtr>& requests, NTSTATUS status, Finished* done) {
  for (const RequestPtr& r : requests) Finish(r, status, r->kind == Request::kWrite ? r->moved : 0, done);
  requests.clear();
}

// Removes a waiting request (its caller's thread ends while it waits); false
// when it has already finished.
bool Withdraw(std::deque<RequestPtr>& requests, const RequestPtr& r) {
  auto it = std::find(requests.begin(), requests.end(), r);
  if (it == requests.end()) return false;
  requests.erase(it);
  return true;
}

class PipeEnd final : public FileHandle {
 public:
  PipeEnd(std::shared_ptr<Instance> instance, bool server, uint64_t session, bool overlapped, DWORD access)
      : instance_(std::move(instance)), server_(server), session_(session), overlapped_(overlapped), access_(access) {}

  BOOL read(LPVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED overlapped) override {
    if ((access_ & kFileReadData) == 0) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    auto r = std::make_shared<Request>();
    r->kind = Request::kRead;
    r->in = static_cast<uint8_t*>(buffer);
    r->size = size;
    return Issue(r, done, overlapped);
  }

  BOOL write(LPCVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED overlapped) override {
    if ((access_ & kFileWriteData) == 0) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    auto r = std::make_shared<Request>();
    r->kind = Request::kWrite;
    r->out = static_cast<const uint8_t*>(buffer);
    r->size = size;
    return Issue(r, done, overlapped);
  }

  size_t cancel(bool this_thread, LPOVERLAPPED overlapped) override {
    Finished done;
    size_t n = 0;
    {
      std::lock_guard<std::mutex> guard(table().lock);
      auto& requests = Mine();
      for (auto it = requests.begin(); it != requests.end();) {
        const RequestPtr& r = *it;
        if ((this_thread && r->thread != GetCurrentThreadId()) || (overlapped && r->overlapped != overlapped)) {
          ++it;
          continue;
        }
        Finish(r, STATUS_CANCELLED, r->kind == Request::kWrite ? r->moved : 0, &done);
        it = requests.erase(it);
        ++n;
      }
    }
    Tell(done);
    return n;
  }

  // The end's own waiting requests are cancelled first, then the state changes, and Pump runs last
  // so that the other end's waiting requests meet the new state.
  void on_last_handle_closed() override {
    Finished done;
    {
      std::lock_guard<std::mutex> guard(table().lock);
      Instance& i = *instance_;
      FinishAll(Mine(), STATUS_CANCELLED, &done);
      if (server_) {
        i.server_open = false;
        auto& list = i.pipe->instances;
        std::erase_if(list, [&](const std::shared_ptr<Instance>& e) { return e.get() == &i; });
        if (list.empty()) {
          WakeWaiters(*i.pipe);  // they find the name gone
          auto it = table().pipes.find(i.pipe->key);
          if (it != table().pipes.end() && it->second == i.pipe) table().pipes.erase(it);
        }
        if (i.state == State::kConnected) i.state = State::kClosing;
      } else if (Connected()) {
        i.client_open = false;
        if (i.state == State::kConnected) i.state = State::kClosing;
      }
      Pump(i, &done);
      // Nobody reads what the closed ends left.
      if (!i.server_open && !i.client_open) {
        FinishAll(i.server_requests, STATUS_PIPE_BROKEN, &done);
        FinishAll(i.client_requests, STATUS_PIPE_BROKEN, &done);
      }
    }
    Tell(done);
  }

  BOOL Connect(LPOVERLAPPED overlapped) {
    if (!server_) {
      SetLastError(ERROR_INVALID_FUNCTION);
      return FALSE;
    }
    auto r = std::make_shared<Request>();
    r->kind = Request::kConnect;
    return Issue(r, nullptr, overlapped);
  }

  BOOL Disconnect() {
    if (!server_) {
      SetLastError(ERROR_INVALID_FUNCTION);
      return FALSE;
    }
    Finished done;
    {
      std::lock_guard<std::mutex> guard(table().lock);
      Instance& i = *instance_;
      if (i.state == State::kListening) {
        SetLastError(ERROR_PIPE_LISTENING);
        return FALSE;
      }
      FinishAll(i.server_requests, STATUS_PIPE_DISCONNECTED, &done);
      FinishAll(i.client_requests, STATUS_PIPE_DISCONNECTED, &done);
      // Unlike a close, a disconnect throws away octets the other end has not read yet.
      i.to_client.clear();
      i.to_server.clear();
      i.client_open = false;
      i.client_session = 0;
      i.state = State::kDisconnected;
    }
    Tell(done);
    return TRUE;
  }

 private:
  std::deque<RequestPtr>& Mine() { return server_ ? instance_->server_requests : instance_->client_requests; }
  // Under the lock: this client handle is the instance's connected one.
  bool Connected() const { return !server_ && instance_->client_session == session_; }

  // Under the lock: what a request finds at once; STATUS_PENDING to wait.
  NTSTATUS Start(const RequestPtr& r, Finished* done) {
    Instance& i = *instance_;
    if (r->kind == Request::kConnect) {
      switch (i.state) {
        case State::kConnected: return i.client_open ? STATUS_PIPE_CONNECTED : STATUS_PIPE_CLOSING;
        case State::kClosing: return STATUS_PIPE_CLOSING;
        case State::kDisconnected:
          // Listening again makes the instance free, so clients in WaitNamedPipeW are woken to try
          // for it.
          i.state = State::kListening;
          WakeWaiters(*i.pipe);
          break;
        case State::kListening: break;
      }
      if (std::any_of(i.server_requests.begin(), i.server_requests.end(),
                      [](const RequestPtr& q) { return q->kind == Request::kConnect; })) {
        return STATUS_PIPE_LISTENING;
      }
      i.server_requests.push_back(r);
      return STATUS_PENDING;
    }
    if (!server_ && !Connected()) return STATUS_PIPE_DISCONNECTED;
    if (server_ && i.state == State::kListening) return STATUS_PIPE_LISTENING;
    if (server_ && i.state == State::kDisconnected) return STATUS_PIPE_DISCONNECTED;
    // A request for no octets succeeds without being queued. In the queue, a write of 0 would give
    // n == 0 in Pump and never finish, and a read of 0 would wait for data.
    if (r->size == 0) return STATUS_SUCCESS;
    auto& requests = Mine();
    requests.push_back(r);
    // The request is queued behind earlier ones of its kind, so Pump keeps their order; if it is
    // no longer in the queue afterwards, it has finished.
    Pump(i, done);
    if (std::find(requests.begin(), requests.end(), r) != requests.end()) return STATUS_PENDING;
    // Finished at once: take it back from the list of those to tell.
    done->erase(std::remove(done->begin(), done->end(), r), done->end());
    return r->status;
  }

  // The common path of read, write and connect. Start settles the request or queues it; a queued
  // asynchronous one returns FALSE with ERROR_IO_PENDING, and a queued synchronous one blocks
  // until Tell sets its flag.
  BOOL Issue(const RequestPtr& r, LPDWORD transferred, LPOVERLAPPED overlapped) {
    r->thread = GetCurrentThreadId();
    r->process = current_process_ref();
    // Both the handle's flag and an OVERLAPPED are needed; with either missing the call blocks,
    // and an OVERLAPPED passed to a handle opened without the flag is left untouched.
    const bool asynchronous = overlapped_ && overlapped != nullptr;
    if (asynchronous) r->overlapped = overlapped;
    if (transferred) *transferred = 0;
    Finished done;
    NTSTATUS status;
    {
      std::lock_guard<std::mutex> guard(table().lock);
      if (asynchronous) {
        // Marked pending before Start queues the request: once it is queued another thread can
        // finish it, and a later store here would overwrite that result.
        __atomic_store_n(&overlapped->InternalHigh, 0, __ATOMIC_RELAXED);
        __atomic_store_n(&overlapped->Internal, static_cast<ULONG_PTR>(STATUS_PENDING), __ATOMIC_RELEASE);
        if (overlapped->hEvent) ResetEvent(overlapped->hEvent);
      }
      status = Start(r, &done);
    }
    Tell(done);
    if (status == STATUS_PENDING && asynchronous) {
      SetLastError(ERROR_IO_PENDING);
      return FALSE;
    }
    if (status == STATUS_PENDING) {
      // The destructor also runs if the stack is unwound while the thread waits. The request is
      // then withdrawn, so that Pump does not later use a buffer whose caller is gone.
      struct Waiting {
        PipeEnd* end;
        const RequestPtr& r;
        bool finished = false;
        ~Waiting() {
          std::lock_guard<std::mutex> guard(table().lock);
          --table().waiting;
          if (!finished) Withdraw(end->Mine(), r);
        }
      };
      {
        std::lock_guard<std::mutex> guard(table().lock);
        ++table().waiting;
      }
      Waiting waiting{this, r};
      r->finished.wait(std::nullopt);
      waiting.finished = true;
      status = r->status;
    }
    if (asynchronous && status != STATUS_PIPE_CONNECTED && status != STATUS_PIPE_LISTENING) {
      // Done at once: the OVERLAPPED and its event say so too.
      __atomic_store_n(&overlapped->InternalHigh, static_cast<ULONG_PTR>(r->moved), __ATOMIC_RELAXED);
      __atomic_store_n(&overlapped->Internal, static_cast<ULONG_PTR>(static_cast<uint32_t>(status)), __ATOMIC_RELEASE);
      if (overlapped->hEvent && status == STATUS_SUCCESS) SetEvent(overlapped->hEvent);
    }
    if (transferred && status == STATUS_SUCCESS) *transferred = r->moved;
    if (status == STATUS_SUCCESS) return TRUE;
    switch (status) {
      case STATUS_PIPE_CONNECTED: SetLastError(ERROR_PIPE_CONNECTED); break;
      case STATUS_PIPE_LISTENING: SetLastError(ERROR_PIPE_LISTENING); break;
      case STATUS_PIPE_CLOSING: SetLastError(ERROR_NO_DATA); break;
      case STATUS_PIPE_DISCONNECTED: SetLastError(ERROR_PIPE_NOT_CONNECTED); break;
      case STATUS_PIPE_BROKEN: SetLastError(ERROR_BROKEN_PIPE); break;
      case STATUS_CANCELLED: SetLastError(ERROR_OPERATION_ABORTED); break;
      default: SetLastError(ERROR_GEN_FAILURE); break;
    }
    // A failed write still reports what it put in the buffer: with capacity 4, a synchronous
    // server write of 10 that is cut off when a client that read nothing closes gives 4 and
    // ERROR_NO_DATA.
    if (transferred && r->kind == Request::kWrite) *transferred = r->moved;
    return FALSE;
  }

  std::shared_ptr<Instance> instance_;
  bool server_;
  uint64_t session_;
  bool overlapped_;
  DWORD access_;
};

// Takes the first free instance and returns the client's end of it. It does not wait: with none
// free it fails with ERROR_PIPE_BUSY, and the caller can use WaitNamedPipeW and try again.
HANDLE OpenPipe(LPCWSTR name, DWORD access, DWORD, DWORD disposition, DWORD flags) {
  const std::wstring key = Fold(name);
  if (!IsPipeName(key)) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  if (disposition != OPEN_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const Token& token = current_process().token();
  Finished done;
  HANDLE handle = INVALID_HANDLE_VALUE;
  {
    std::lock_guard<std::mutex> guard(table().lock);
    auto it = table().pipes.find(key);
    if (it == table().pipes.end()) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    Pipe& pipe = *it->second;
    DWORD granted = 0;
    if (!access_check(pipe.security, token, access, kFileMapping, &granted)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    auto free = std::find_if(pipe.instances.begin(), pipe.instances.end(),
                             [](const std::shared_ptr<Instance>& i) { return Free(*i); });
    if (free == pipe.instances.end()) {
      SetLastError(ERROR_PIPE_BUSY);
      return INVALID_HANDLE_VALUE;
    }
    std::shared_ptr<Instance> instance = *free;
    Instance& i = *instance;
    // The client's rights follow the direction the server gave the pipe.
    DWORD data = 0;
    if (i.open_mode & PIPE_ACCESS_OUTBOUND) data |= granted & kFileReadData;
    if (i.open_mode & PIPE_ACCESS_INBOUND) data |= granted & kFileWriteData;
    // Asking for a direction the pipe lacks fails the open instead of quietly dropping the right.
    // On an outbound pipe data holds read only, so granted read and write (1 | 2 = 3) leaves 3 &
    // ~1 = 2 and is refused.
    if ((granted & (kFileReadData | kFileWriteData)) & ~data) {
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    i.state = State::kConnected;
    i.client_open = true;
    i.client_session = table().next_session++;
    // A client's arrival is what a waiting connect was queued for, so it finishes here with
    // success.
    for (auto q = i.server_requests.begin(); q != i.server_requests.end();) {
      if ((*q)->kind == Request::kConnect) {
        Finish(*q, STATUS_SUCCESS, 0, &done);
        q = i.server_requests.erase(q);
      } else {
        ++q;
      }
    }
    handle = platform::create_handle(
        new PipeEnd(instance, false, i.client_session, (flags & FILE_FLAG_OVERLAPPED) != 0, data), granted);
  }
  Tell(done);
  SetLastError(ERROR_SUCCESS);
  return handle;
}

// Registered before any program runs: a pipe's name never reaches the devices' opener.
const int kPipeOpener = register_opener(kPipePrefix, OpenPipe);

// On success the caller owns a reference and must release it through object; on failure none is
// left. Either end of a pipe passes this test; Connect and Disconnect themselves refuse the
// client's.
PipeEnd* ServerEnd(HANDLE handle, platform::PlatformObject** object) {
  *object = platform::reference_handle(handle);
  auto* end = dynamic_cast<PipeEnd*>(*object);
  if (end == nullptr) {
    if (*object) (*object)->release();
    *object = nullptr;
    SetLastError(ERROR_INVALID_HANDLE);
  }
  return end;
}

}  // namespace

namespace pipes {

size_t instance_count(const std::wstring& name) {
  std::lock_guard<std::mutex> guard(table().lock);
  size_t n = 0;
  for (const auto& [key, pipe] : table().pipes) {
    if (name.empty() || key == Fold(name)) n += pipe->instances.size();
  }
  return n;
}

size_t waiting_requests() {
  std::lock_guard<std::mutex> guard(table().lock);
  size_t n = table().waiting;
  for (const auto& [key, pipe] : table().pipes) {
    for (const auto& i : pipe->instances) n += i->server_requests.size() + i->client_requests.size();
  }
  return n;
}

}  // namespace pipes
}  // namespace platform::win32

using platform::win32::Fold;
using platform::win32::table;

HANDLE WINAPI CreateNamedPipeW(LPCWSTR name, DWORD open_mode, DWORD pipe_mode, DWORD max_instances,
                               DWORD out_buffer_size, DWORD in_buffer_size, DWORD default_timeout,
                               LPSECURITY_ATTRIBUTES security_attributes) {
  using namespace platform::win32;
  (void)kPipeOpener;
  const std::wstring key = name ? Fold(name) : std::wstring();
  const DWORD direction = open_mode & PIPE_ACCESS_DUPLEX;
  constexpr DWORD kKnownOpen = PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED |
                               WRITE_DAC | WRITE_OWNER;
  if (!IsPipeName(key)) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  // Byte mode, blocking, at most 255 instances: what the model has.
  if (direction == 0 || (open_mode & ~kKnownOpen) != 0 ||
      (pipe_mode & ~PIPE_REJECT_REMOTE_CLIENTS) != (PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT) ||
      max_instances == 0 || max_instances > PIPE_UNLIMITED_INSTANCES) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const Token& token = current_process().token();
  // Stored only when this call creates the pipe: a further instance shares the security, instance
  // limit and default time-out set by the first.
  Security security = Security::Default(token);
  if (security_attributes && security_attributes->lpSecurityDescriptor) {
    const Security* given = security_of(security_attributes->lpSecurityDescriptor);
    if (given == nullptr) {
      SetLastError(ERROR_INVALID_SECURITY_DESCR);
      return INVALID_HANDLE_VALUE;
    }
    security = *given;
  }
  std::lock_guard<std::mutex> guard(table().lock);
  auto& pipes = table().pipes;
  auto it = pipes.find(key);
  if (it != pipes.end()) {
    if (open_mode & FILE_FLAG_FIRST_PIPE_INSTANCE) {
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    if (it->second->instances.size() >= it->second->max_instances) {
      SetLastError(ERROR_PIPE_BUSY);
      return INVALID_HANDLE_VALUE;
    }
  } else {
    auto pipe = std::make_shared<Pipe>();
    pipe->key = key;
    pipe->security = std::move(security);
    pipe->max_instances = max_instances;
    pipe->default_timeout_ms = default_timeout ? default_timeout : kDefaultWaitMs;
    it = pipes.emplace(key, std::move(pipe)).first;
  }
  auto instance = std::make_shared<Instance>();
  instance->pipe = it->second;
  instance->open_mode = direction;
  // Out and in are the server's view, so its out buffer holds octets for the client. The size is
  // at least 1, since with no room at all Pump could never move a write on.
  instance->to_client_capacity = std::max<DWORD>(out_buffer_size, 1);
  instance->to_server_capacity = std::max<DWORD>(in_buffer_size, 1);
  it->second->instances.push_back(instance);
  WakeWaiters(*it->second);
  DWORD data = 0;
  // Inbound means from client to server, so it gives the server the read right; OpenPipe gives the
  // client the opposite one.
  if (direction & PIPE_ACCESS_INBOUND) data |= kFileReadData;
  if (direction & PIPE_ACCESS_OUTBOUND) data |= kFileWriteData;
  SetLastError(ERROR_SUCCESS);
  return platform::create_handle(new PipeEnd(instance, true, 0, (open_mode & FILE_FLAG_OVERLAPPED) != 0, data));
}

BOOL WINAPI ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED overlapped) {
  platform::PlatformObject* object = nullptr;
  auto* end = platform::win32::ServerEnd(pipe, &object);
  if (end == nullptr) return FALSE;
  const BOOL result = end->Connect(overlapped);
  // Saved here and set again below, so that nothing the release does can replace the error the
  // caller is to read.
  const DWORD error = GetLastError();
  object->release();
  SetLastError(error);
  return result;
}

BOOL WINAPI DisconnectNamedPipe(HANDLE pipe) {
  platform::PlatformObject* object = nullptr;
  auto* end = platform::win32::ServerEnd(pipe, &object);
  if (end == nullptr) return FALSE;
  const BOOL result = end->Disconnect();
  const DWORD error = GetLastError();
  object->release();
  SetLastError(error);
  return result;
}

// Succeeds when a free instance exists but reserves nothing: another client can take it first, and
// the open then fails with ERROR_PIPE_BUSY.
BOOL WINAPI WaitNamedPipeW(LPCWSTR name, DWORD timeout) {
  using namespace platform::win32;
  const std::wstring key = name ? Fold(name) : std::wstring();
  if (!IsPipeName(key)) {
    SetLastError(ERROR_INVALID_NAME);
    return FALSE;
  }
  std::optional<int64_t> deadline;
  for (;;) {
    // Each round needs a fresh flag, since a set one stays set and WakeWaiters has dropped the old
    // one from the list.
    auto flag = std::make_shared<Flag>();
    {
      std::lock_guard<std::mutex> guard(table().lock);
      auto it = table().pipes.find(key);
      if (it == table().pipes.end()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
      }
      Pipe& p = *it->second;
      if (std::any_of(p.instances.begin(), p.instances.end(), [](const auto& i) { return Free(*i); })) {
        SetLastError(ERROR_SUCCESS);
        return TRUE;
      }
      // The deadline is fixed once, on the first round. A caller that gave 200 ms, is woken after
      // 80 and loses the instance to another client waits only for the other 120.
      if (!deadline && timeout != NMPWAIT_WAIT_FOREVER) {
        const DWORD ms = timeout == NMPWAIT_USE_DEFAULT_WAIT ? p.default_timeout_ms : timeout;
        deadline = platform::now_ns() + static_cast<int64_t>(ms) * platform::kNsPerMs;
      }
      // Added under the same lock as the test for a free instance, so one that becomes free in
      // between cannot be missed.
      p.waiters.push_back(flag);
      ++table().waiting;
    }
    struct Count {
      ~Count() {
        std::lock_guard<std::mutex> guard(table().lock);
        --table().waiting;
      }
    } count;
    std::optional<int64_t> left;
    if (deadline) left = std::max<int64_t>(*deadline - platform::now_ns(), 0);
    if (!flag->wait(left)) {
      // The name is looked up again, since the pipe may be gone by now. This guard must end before
      // count's destructor takes the same non-recursive mutex; the inner block ensures that.
      std::lock_guard<std::mutex> guard(table().lock);
      auto it = table().pipes.find(key);
      if (it != table().pipes.end()) std::erase(it->second->waiters, flag);
      SetLastError(ERROR_SEM_TIMEOUT);
      return FALSE;
    }
  }
}
