// User-mode code: written against the Win32 facade only.
#include "sim/world/user_client.h"

#include <atomic>
#include <deque>

#include "include/cvn_a2dp_control.h"
#include "platform/kernel/clock.h"
#include "platform/win32/win32.h"

namespace sim::user {

namespace {

constexpr int64_t kUserLimitNs = platform::seconds(3600);

// A timeout of 0 makes this a poll, as a condition of run_until() has to return for time to go on.
bool Ended(HANDLE thread) { return WaitForSingleObject(thread, 0) == WAIT_OBJECT_0; }

// Drives time until the thread has ended, then closes its handle.
void Join(HANDLE thread) {
  platform::run_until([&] { return Ended(thread); }, kUserLimitNs);
  CloseHandle(thread);
}

// Start carries the shared_ptr through the thread's void pointer and is deleted by the thread. The
// thread so holds its own reference, and the state lives until body returns even if its owner is
// gone.
template <typename State>
HANDLE StartThread(std::shared_ptr<State> state, void (*body)(State&)) {
  struct Start {
    std::shared_ptr<State> state;
    void (*body)(State&);
  };
  auto* start = new Start{std::move(state), body};
  return CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto* s = static_cast<Start*>(p);
        s->body(*s->state);
        delete s;
        return 0;
      },
      start, 0, nullptr);
}

}  // namespace

// Returns after the thread has ended, so call and whatever fn captures by reference may live on
// the caller's stack. The last error belongs to a thread: fn has to read GetLastError() itself, as
// the caller would see its own.
void RunInUserThread(const std::function<void()>& fn) {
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
  Join(thread);
}

uint32_t OpenError(const std::wstring& name) {
  uint32_t error = 0;
  RunInUserThread([&] {
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      error = GetLastError();
      return;
    }
    CloseHandle(h);
  });
  return error;
}

// The handle is opened without FILE_FLAG_OVERLAPPED, so DeviceIoControl returns when the request
// is complete. A failed open leaves output empty, while a failed request leaves it at
// output_length octets. The count that matters is information: with output_length 64 and 12
// returned, output still has 64 octets.
Completion Control(uint32_t code, const std::vector<uint8_t>& input, uint32_t output_length) {
  Completion c;
  RunInUserThread([&] {
    HANDLE h = CreateFileW(A2DP_CONTROL_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      c.error = GetLastError();
      return;
    }
    std::vector<uint8_t> in = input;
    c.output.assign(output_length, 0);
    DWORD returned = 0;
    // An empty vector goes in as null, since its data() need not be null.
    const BOOL ok = DeviceIoControl(h, code, in.empty() ? nullptr : in.data(), static_cast<DWORD>(in.size()),
                                    c.output.empty() ? nullptr : c.output.data(), output_length, &returned, nullptr);
    c.succeeded = ok != 0;
    // Read before CloseHandle, which could change it.
    c.error = ok ? 0 : GetLastError();
    c.information = returned;
    CloseHandle(h);
  });
  return c;
}

// Manual reset: once fired it stays set, so it releases all helpers on it, also one that begins to
// wait later.
Trigger::Trigger() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

// Helpers wait on this event and ~PendingRequest() fires its triggers through plain pointers, so a
// trigger has to outlive the requests it was given to.
Trigger::~Trigger() { CloseHandle(event_); }

void Trigger::fire() { SetEvent(event_); }

// Shared by the request object, the issuing thread and the helpers. The lock guards the handle and
// its closed flag, the result, the completion count and the two lists; the atomic flags are polled
// without it. overlapped and output must stay where they are while the request is pending, because
// the system writes to them.
struct PendingRequest::State {
  uint32_t code = 0;
  std::vector<uint8_t> input;
  std::vector<uint8_t> output;
  OVERLAPPED overlapped{};
  mutable std::mutex lock;
  HANDLE handle = nullptr;
  bool handle_closed = false;
  std::atomic<bool> issued{false};
  // Stays true after completion: it tells that the request was pended, not that it still is.
  std::atomic<bool> held{false};
  std::atomic<bool> done{false};
  int completions = 0;
  Completion result;
  std::vector<HANDLE> helpers;   // threads waiting for a trigger
  std::vector<Trigger*> triggers;

  // The handle, taken once by whoever closes it.
  HANDLE TakeHandle() {
    std::lock_guard<std::mutex> guard(lock);
    if (handle_closed || handle == nullptr) return nullptr;
    handle_closed = true;
    return handle;
  }
  // Lent for a cancel, not to be closed; null once someone has taken it.
  HANDLE Handle() {
    std::lock_guard<std::mutex> guard(lock);
    return handle_closed ? nullptr : handle;
  }
};

namespace {

void IssueAndWait(PendingRequest::State& s);

}  // namespace

// Returns when the request is issued, not when it ends; by then held() or done() is true. The
// input fields are filled before the thread starts and so need no lock. The thread is listed with
// the helpers so that the destructor joins it too.
PendingRequest::PendingRequest(uint32_t code, std::vector<uint8_t> input, uint32_t output_length)
    : state_(std::make_shared<State>()) {
  state_->code = code;
  state_->input = std::move(input);
  state_->output.assign(output_length, 0);
  HANDLE thread = StartThread<State>(state_, IssueAndWait);
  platform::run_until([&] { return state_->issued.load(); }, kUserLimitNs);
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->helpers.push_back(thread);
}

namespace {

void IssueAndWait(PendingRequest::State& s) {
  HANDLE h = CreateFileW(A2DP_CONTROL_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // A failed open counts as one completion with its error, so callers see it through result()
    // like a failed request.
    std::lock_guard<std::mutex> guard(s.lock);
    s.result.error = GetLastError();
    s.completions = 1;
    s.done = true;
    s.issued = true;
    return;
  }
  {
    std::lock_guard<std::mutex> guard(s.lock);
    s.handle = h;
  }
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  s.overlapped.hEvent = event;
  DWORD returned = 0;
  BOOL ok = DeviceIoControl(h, s.code, s.input.empty() ? nullptr : s.input.data(), static_cast<DWORD>(s.input.size()),
                            s.output.empty() ? nullptr : s.output.data(), static_cast<DWORD>(s.output.size()),
                            &returned, &s.overlapped);
  // A request that completes or fails at once skips this block and leaves held false. For a pended
  // one, ok and returned come from GetOverlappedResult. held is set before issued, because the
  // constructor returns on issued and its caller may ask at once.
  if (!ok && GetLastError() == ERROR_IO_PENDING) {
    s.held = true;
    s.issued = true;
    // The request's own event: the handle may be closed meanwhile.
    ok = GetOverlappedResult(h, &s.overlapped, &returned, TRUE);
  }
  const DWORD error = ok ? 0 : GetLastError();
  {
    std::lock_guard<std::mutex> guard(s.lock);
    s.result.succeeded = ok != 0;
    s.result.error = error;
    s.result.information = returned;
    s.result.output = s.output;
    ++s.completions;
  }
  // Set after the result is stored, so whoever sees done can read a full result, and before issued
  // for the constructor's sake.
  s.done = true;
  s.issued = true;
  CloseHandle(event);
  // Null when close_handle() or a helper has already taken the handle.
  if (HANDLE mine = s.TakeHandle()) CloseHandle(mine);
}

// Waits without limit, so somebody has to fire the trigger; the destructor does so at the latest.
// If the request is over by then, its handle is taken and nothing happens.
void CancelWhenFired(PendingRequest::State& s, Trigger* trigger, bool close) {
  WaitForSingleObject(trigger->handle(), INFINITE);
  if (close) {
    if (HANDLE h = s.TakeHandle()) CloseHandle(h);
  } else if (HANDLE h = s.Handle()) {
    CancelIoEx(h, &s.overlapped);
  }
}

}  // namespace

// The order matters. Firing the triggers lets the helpers end, closing the handle ends a request
// still pending, and only then can the joins finish. The thread list is copied because the threads
// need the lock on their way out, so it cannot be held while joining. A trigger shared with
// another request fires for that one too.
PendingRequest::~PendingRequest() {
  std::vector<HANDLE> helpers;
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    for (Trigger* t : state_->triggers) t->fire();  // a helper never waits past the request
    helpers = state_->helpers;
  }
  if (!state_->done.load()) close_handle();
  for (HANDLE thread : helpers) Join(thread);
}

bool PendingRequest::held() const { return state_->held.load(); }

bool PendingRequest::done() const { return state_->done.load(); }

Completion PendingRequest::result() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->result;
}

int PendingRequest::completions() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->completions;
}

// True means the cancel was accepted, not that the request is over; done() tells that. False as
// well when the handle is already gone.
bool PendingRequest::cancel() {
  bool cancelled = false;
  RunInUserThread([&] {
    if (HANDLE h = state_->Handle()) cancelled = CancelIoEx(h, &state_->overlapped) != 0;
  });
  return cancelled;
}

void PendingRequest::close_handle() {
  RunInUserThread([&] {
    if (HANDLE h = state_->TakeHandle()) CloseHandle(h);
  });
}

namespace {

// Carries the arguments to the helper thread, which deletes it. The state is kept alive by the
// shared_ptr, the trigger is not.
struct Helper {
  std::shared_ptr<PendingRequest::State> state;
  Trigger* trigger;
  bool close;
};

HANDLE StartHelper(std::shared_ptr<PendingRequest::State> state, Trigger* trigger, bool close) {
  auto* helper = new Helper{std::move(state), trigger, close};
  return CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto* h = static_cast<Helper*>(p);
        CancelWhenFired(*h->state, h->trigger, h->close);
        delete h;
        return 0;
      },
      helper, 0, nullptr);
}

}  // namespace

// A trigger that has already fired cancels at once. The thread and the trigger are listed so that
// the destructor can release and join the helper.
void PendingRequest::cancel_on(Trigger& trigger) {
  HANDLE thread = StartHelper(state_, &trigger, false);
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->helpers.push_back(thread);
  state_->triggers.push_back(&trigger);
}

// As cancel_on(), but the helper takes the handle and closes it, after which cancel() finds none
// and returns false.
void PendingRequest::close_handle_on(Trigger& trigger) {
  HANDLE thread = StartHelper(state_, &trigger, true);
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->helpers.push_back(thread);
  state_->triggers.push_back(&trigger);
}

// reads is sized once and never resized, because the system holds pointers to the OVERLAPPED and
// buffer of each issued read. The lock guards pcm, lengths and the two counters. start_error is
// written before started is set, so start() can read it without the lock.
struct SinkStreamReader::State {
  struct Read {
    OVERLAPPED overlapped{};
    std::vector<uint8_t> buffer;
  };
  unsigned count;
  uint32_t length;
  std::vector<Read> reads;
  HANDLE stop = nullptr;
  HANDLE thread = nullptr;
  std::atomic<bool> started{false};
  std::atomic<bool> ended{false};
  uint32_t start_error = 0;
  mutable std::mutex lock;
  std::vector<uint8_t> pcm;
  std::vector<uint32_t> lengths;
  uint64_t completed = 0;
  uint64_t cancelled = 0;

  State(unsigned n, uint32_t l) : count(n), length(l), reads(n) {
    for (Read& r : reads) r.buffer.assign(l, 0);
  }
};

namespace {

// Reads complete oldest first, so they are taken in the order they were issued.
void ReadLoop(SinkStreamReader::State& s) {
  HANDLE file = CreateFileW(A2DP_SINK_STREAM_NAME, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    // started is set on failure too, or start() would keep waiting.
    s.start_error = GetLastError();
    s.started = true;
    s.ended = true;
    return;
  }
  // Indexes of the reads in flight, oldest at the front; this order is the order of the PCM.
  std::deque<unsigned> issued;
  // A read that cannot be issued stays out of the queue and is not tried again.
  auto issue = [&](unsigned i) {
    auto& r = s.reads[i];
    ResetEvent(r.overlapped.hEvent);
    if (ReadFile(file, r.buffer.data(), s.length, nullptr, &r.overlapped) || GetLastError() == ERROR_IO_PENDING) {
      issued.push_back(i);
    }
  };
  // Appends just the octets read: a buffer of 4096 with n = 1000 adds 1000 octets to pcm and the
  // entry 1000 to lengths. Any failure counts as cancelled, whatever its error.
  auto take = [&](unsigned i, BOOL wait) {
    DWORD n = 0;
    auto& r = s.reads[i];
    const BOOL ok = GetOverlappedResult(file, &r.overlapped, &n, wait);  // may wait: outside the lock
    std::lock_guard<std::mutex> guard(s.lock);
    if (ok) {
      s.pcm.insert(s.pcm.end(), r.buffer.begin(), r.buffer.begin() + n);
      s.lengths.push_back(n);
      ++s.completed;
    } else {
      ++s.cancelled;
    }
    return ok != 0;
  };
  for (unsigned i = 0; i < s.count; ++i) {
    s.reads[i].overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    issue(i);
  }
  s.started = true;
  for (;;) {
    // With no read left in flight the thread keeps the file open until stop() is called.
    if (issued.empty()) {
      WaitForSingleObject(s.stop, INFINITE);
      break;
    }
    // The lowest signalled index is reported, so with both set stop wins. Watching the oldest
    // read's event alone is enough, as the reads are taken in order.
    HANDLE waits[2] = {s.stop, s.reads[issued.front()].overlapped.hEvent};
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0) break;
    // One wake-up may find several reads complete, so the queue is drained up to the first one
    // still pending. A read is issued again, at the back, after its data has been copied out; a
    // failed one is not, so the queue shrinks.
    while (!issued.empty() && HasOverlappedIoCompleted(&s.reads[issued.front()].overlapped)) {
      const unsigned i = issued.front();
      issued.pop_front();
      if (take(i, FALSE)) issue(i);
    }
  }
  // The handle's cleanup cancels what is still queued.
  CloseHandle(file);
  // Each read still out has to report before its event, OVERLAPPED and buffer can go. The wait
  // uses the read's own event, as the file handle is closed by now.
  for (unsigned i : issued) take(i, TRUE);
  for (auto& r : s.reads) CloseHandle(r.overlapped.hEvent);
  s.ended = true;
}

}  // namespace

SinkStreamReader::SinkStreamReader(unsigned reads, uint32_t length)
    : state_(std::make_shared<State>(reads, length)) {}

SinkStreamReader::~SinkStreamReader() { stop(); }

// Returns once the first reads have been tried or the open has failed, with the error of the open.
// While a thread exists a call does nothing and gives 0.
uint32_t SinkStreamReader::start() {
  if (state_->thread) return 0;
  state_->stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  state_->thread = StartThread<State>(state_, ReadLoop);
  platform::run_until([&] { return state_->started.load(); }, kUserLimitNs);
  return state_->start_error;
}

// The thread waits on the stop event, so it is joined before the event is closed. Data not yet
// taken can still be fetched afterwards. A second call does nothing, as when the destructor
// follows an explicit stop.
void SinkStreamReader::stop() {
  if (state_->thread == nullptr) return;
  SetEvent(state_->stop);
  Join(state_->thread);
  state_->thread = nullptr;
  CloseHandle(state_->stop);
  state_->stop = nullptr;
}

// The room lasts until the next take_pcm(), which swaps the buffer away.
void SinkStreamReader::reserve(size_t octets) {
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->pcm.reserve(octets);
}

std::vector<uint8_t> SinkStreamReader::take_pcm() {
  std::vector<uint8_t> out;
  take_pcm(&out);
  return out;
}

// Swapping keeps the lock short and leaves the caller's old buffer to the reader, so passing the
// same vector each time reuses its capacity. It is cleared first so that the reader goes on with
// an empty one.
void SinkStreamReader::take_pcm(std::vector<uint8_t>* pcm) {
  pcm->clear();
  std::lock_guard<std::mutex> guard(state_->lock);
  pcm->swap(state_->pcm);
}

uint64_t SinkStreamReader::reads_completed() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->completed;
}

uint64_t SinkStreamReader::reads_cancelled() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->cancelled;
}

// Locked apart from take_pcm(), so while the reader runs a read may complete between the two calls
// and show up in just one of them.
std::vector<uint32_t> SinkStreamReader::take_lengths() {
  std::lock_guard<std::mutex> guard(state_->lock);
  std::vector<uint32_t> out;
  out.swap(state_->lengths);
  return out;
}

// Slots are held by pointer so that they keep their address as the deque grows, since a read's
// thread and the system point into them. They stay after completion, which is what reads() lists.
struct SinkStreamFile::State {
  std::wstring name;
  struct Slot {
    OVERLAPPED overlapped{};
    std::vector<uint8_t> buffer;
    Read read;
    HANDLE waiter = nullptr;
  };
  mutable std::mutex lock;
  HANDLE file = nullptr;
  bool closed = false;
  std::deque<std::unique_ptr<Slot>> slots;
};

namespace {

// A read's thread: issues it and waits for its completion on its own event.
struct ReadStart {
  std::shared_ptr<SinkStreamFile::State> state;
  SinkStreamFile::State::Slot* slot;
  std::atomic<bool>* issued;
};

DWORD WINAPI ReadOne(LPVOID p) {
  auto* start = static_cast<ReadStart*>(p);
  SinkStreamFile::State& s = *start->state;
  auto* slot = start->slot;
  HANDLE file;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    // Without an open file the read is not issued and ends with ERROR_INVALID_HANDLE.
    file = s.closed ? nullptr : s.file;
  }
  slot->overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD n = 0;
  BOOL ok = file ? ReadFile(file, slot->buffer.data(), slot->read.length, nullptr, &slot->overlapped) : FALSE;
  const DWORD error = file ? GetLastError() : ERROR_INVALID_HANDLE;
  // issued lives on the stack of read(), which may go on as soon as it sees true, so it must not
  // be touched after this store.
  start->issued->store(true);
  // A read that completed at once comes through here too: ReadFile was given no place for the
  // count, so n has to come from GetOverlappedResult.
  if (ok || error == ERROR_IO_PENDING) {
    ok = GetOverlappedResult(file, &slot->overlapped, &n, TRUE);
  }
  // A read refused outright keeps the error saved from ReadFile. For a pended one that error is
  // just ERROR_IO_PENDING, so the one left by GetOverlappedResult is taken, such as
  // ERROR_OPERATION_ABORTED after a cancel.
  const DWORD final_error = ok ? 0 : (error == ERROR_IO_PENDING || error == 0 ? GetLastError() : error);
  {
    std::lock_guard<std::mutex> guard(s.lock);
    slot->read.succeeded = ok != 0;
    slot->read.error = final_error;
    slot->read.information = n;
    slot->read.data.assign(slot->buffer.begin(), slot->buffer.begin() + (ok ? n : 0));
    slot->read.done = true;
  }
  CloseHandle(slot->overlapped.hEvent);
  delete start;
  return 0;
}

}  // namespace

SinkStreamFile::SinkStreamFile(std::wstring name) : state_(std::make_shared<State>()) { state_->name = std::move(name); }

SinkStreamFile::~SinkStreamFile() { close(); }

// Gives 0 as well when the file is already open. Opening again after close() works, and the
// earlier reads stay listed.
uint32_t SinkStreamFile::open() {
  if (is_open()) return 0;
  uint32_t error = 0;
  RunInUserThread([&] {
    HANDLE h = CreateFileW(state_->name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      error = GetLastError();
      return;
    }
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->file = h;
    state_->closed = false;
  });
  return error;
}

bool SinkStreamFile::is_open() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->file != nullptr && !state_->closed;
}

// Each read has its own thread, and the next is not created until this one reports itself issued,
// so the slots are in the order of issue. Completion is not awaited; the done field in reads()
// tells it.
void SinkStreamFile::read(unsigned count, uint32_t length) {
  for (unsigned i = 0; i < count; ++i) {
    auto slot = std::make_unique<State::Slot>();
    slot->read.length = length;
    slot->buffer.assign(length, 0);
    State::Slot* raw = slot.get();
    {
      std::lock_guard<std::mutex> guard(state_->lock);
      state_->slots.push_back(std::move(slot));
    }
    std::atomic<bool> issued{false};
    raw->waiter = CreateThread(nullptr, 0, ReadOne, new ReadStart{state_, raw, &issued}, 0, nullptr);
    platform::run_until([&] { return issued.load(); }, kUserLimitNs);
  }
}

std::vector<SinkStreamFile::Read> SinkStreamFile::reads() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  std::vector<Read> out;
  for (const auto& slot : state_->slots) out.push_back(slot->read);
  return out;
}

// Marked closed under the lock but closed outside it, because reads that end through the close
// need the lock to store their result. The close comes before the joins, since it is what ends the
// pending reads. Clearing each waiter makes a second close() join nothing.
void SinkStreamFile::close() {
  HANDLE file = nullptr;
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    if (!state_->closed) file = state_->file;
    state_->closed = true;
  }
  if (file) RunInUserThread([&] { CloseHandle(file); });
  std::vector<HANDLE> waiters;
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    for (auto& slot : state_->slots) {
      if (slot->waiter) waiters.push_back(slot->waiter);
      slot->waiter = nullptr;
    }
  }
  for (HANDLE w : waiters) Join(w);
}

}  // namespace sim::user
