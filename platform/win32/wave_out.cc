/*
 * Implements waveOut with one thread per open device. The API calls check their arguments, find
 * the device by handle, change its queue or request fields under its lock and signal the thread;
 * the thread plays the buffers into the Output, gives the headers back and makes the callbacks.
 * Open, reset and close then wait until the thread has answered. Callbacks run with the device
 * lock released, so they may write further buffers. A program prepares a header before writing it,
 * and resets or drains the queue before closing.
 */
#include "platform/win32/wave_out.h"

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/kernel/clock.h"
#include "platform/kernel/dispatcher.h"
#include "platform/win32/exceptions.h"
#include "platform/win32/process.h"
#include "platform/win32/wave_devices.h"

namespace platform::win32::wave {
namespace {

// A wake-up for one side of the device: set by the other, waited on the clock.
class Signal {
 public:
  Signal() { platform::detail::init_header(&header_, platform::detail::kNotificationEvent, 0); }
  // The event stays signalled until reset(), so a set() that comes before the wait still ends it.
  void set() {
    std::lock_guard<platform::detail::DispatcherLock> guard(platform::detail::dispatcher_lock());
    header_.SignalState = 1;
    platform::detail::wake_waiters_locked(&header_);
  }
  void reset() {
    std::lock_guard<platform::detail::DispatcherLock> guard(platform::detail::dispatcher_lock());
    header_.SignalState = 0;
  }
  // A time-out and a wake-up look the same to the caller, which therefore has to check the
  // device's state again.
  void wait(std::optional<int64_t> timeout_ns) {
    DISPATCHER_HEADER* h = &header_;
    platform::detail::wait_for_objects(&h, 1, false, timeout_ns);
  }

 private:
  DISPATCHER_HEADER header_;
};

// The header belongs to the program and must stay valid until it is given back. queued_ns tells
// StartHead whether the buffer came in time.
struct Queued {
  WAVEHDR* header;
  int64_t queued_ns;
};

// The fields above the lock are filled in before the thread starts and only read afterwards, so
// they need no locking; the state below it is guarded by the lock.
struct Device {
  HWAVEOUT handle = nullptr;
  Format format;
  std::shared_ptr<Output> output;
  WAVECALLBACK callback = nullptr;
  DWORD_PTR instance = 0;

  std::mutex lock;
  std::deque<Queued> queue;
  bool head_started = false;  // the first queued buffer is playing
  int64_t head_start_ns = 0;
  int64_t head_end_ns = 0;
  bool running = false;       // played since the open or the last reset: a gap is an underrun
  int64_t run_start_ns = 0;   // the contiguous run's start and length, so times do not drift
  uint64_t run_frames = 0;
  int64_t last_end_ns = 0;
  // Counters rather than a flag, so that a request made while another is being carried out is not
  // lost.
  unsigned resets_asked = 0;
  unsigned resets_done = 0;
  bool close_asked = false;
  bool opened = false;
  bool closed = false;

  Signal work;   // the device's thread has something to do
  Signal reply;  // the device's thread answered a request

  // Must be called without the device lock, because the callback may call waveOutWrite, which
  // takes it.
  void notify(UINT message, DWORD_PTR param1) {
    if (!callback) return;
    platform::win32::detail::enter_code(reinterpret_cast<const void*>(callback));
    callback(handle, message, instance, param1, 0);
  }
  // A trailing part of a frame is dropped: 4410 bytes in blocks of 4 give 1102 frames.
  uint64_t frames(const WAVEHDR* h) const {
    const unsigned block = static_cast<unsigned>(format.channels * format.bits / 8);
    return block ? h->dwBufferLength / block : 0;
  }
};

struct Registry {
  std::mutex lock;
  std::vector<std::shared_ptr<Output>> devices;
  std::map<HWAVEOUT, std::shared_ptr<Device>> open;
  uintptr_t next = 0x1000;
  Registry() { devices.push_back(std::make_shared<VirtualSpeakers>()); }
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// The shared pointer keeps the device alive for the caller even if another thread forgets the
// handle meanwhile.
std::shared_ptr<Device> Find(HWAVEOUT handle) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.open.find(handle);
  return it == r.open.end() ? nullptr : it->second;
}

void Forget(HWAVEOUT handle) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  r.open.erase(handle);
}

// Waits for the device's thread to make pred() true.
template <typename Pred>
void AwaitReply(Device& d, Pred pred) {
  for (;;) {
    // The reset comes before the test. The other way round, an answer arriving between the two
    // would be wiped and the wait would not end.
    d.reply.reset();
    {
      std::lock_guard<std::mutex> guard(d.lock);
      if (pred()) return;
    }
    d.reply.wait(std::nullopt);
  }
}

// Flags of a header the device gives back; under the device's lock.
void GiveBack(WAVEHDR* h) { h->dwFlags = (h->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE; }

// A reset: every queued buffer back, done, and the part of the playing one
// that played so far handed to the output.
void DoReset(Device& d, std::unique_lock<std::mutex>& guard) {
  std::vector<WAVEHDR*> back;
  if (d.head_started && d.output->clocked()) {
    const WAVEHDR* h = d.queue.front().header;
    const int64_t now = platform::now_ns();
    // Elapsed time turned into frames, at most the whole buffer: 5 ms at 44100 Hz is 220.5, cut to
    // 220 frames, or 880 bytes of 16-bit stereo. The lower bound of 0 keeps a negative difference
    // from becoming a huge unsigned number.
    const uint64_t played =
        std::min<uint64_t>(d.frames(h), static_cast<uint64_t>(std::max<int64_t>(0, now - d.head_start_ns)) *
                                             static_cast<uint64_t>(d.format.rate) / platform::kNsPerSecond);
    const size_t block = static_cast<size_t>(d.format.channels * d.format.bits / 8);
    d.output->play(d.head_start_ns, {reinterpret_cast<const uint8_t*>(h->lpData), played * block});
    d.last_end_ns = now;
  }
  for (auto& q : d.queue) {
    GiveBack(q.header);
    back.push_back(q.header);
  }
  d.queue.clear();
  d.head_started = false;
  // The next buffer starts a new run, and the silence after a reset is not reported as an
  // underrun.
  d.running = false;
  // Read before the lock is dropped. If a callback or another thread raises the count from 3 to 4
  // meanwhile, resets_done becomes 3 and the thread's loop carries out one more reset.
  const unsigned asked = d.resets_asked;
  guard.unlock();
  for (WAVEHDR* h : back) d.notify(WOM_DONE, reinterpret_cast<DWORD_PTR>(h));
  guard.lock();
  // Set after the callbacks, so waveOutReset returns only once the program has been told of its
  // buffers.
  d.resets_done = asked;
  d.reply.set();
}

// Starts the first queued buffer: its place on the timeline, and an underrun
// when the device ran dry before it came.
void StartHead(Device& d) {
  Queued& q = d.queue.front();
  const int64_t now = platform::now_ns();
  // A buffer queued by the end of the last one follows it without a gap, even if the thread wakes
  // late. With an end at 100 ms, one queued at 98 ms and picked up at 101 ms starts at 100; one
  // queued and picked up at 130 ms starts at 130 after an underrun of 30 ms.
  if (d.running && q.queued_ns <= d.last_end_ns) {
    d.head_start_ns = d.last_end_ns;
  } else {
    if (d.running && now > d.last_end_ns) d.output->underrun(d.last_end_ns, now - d.last_end_ns);
    d.head_start_ns = now;
    d.run_start_ns = now;
    d.run_frames = 0;
  }
  d.running = true;
  d.run_frames += d.frames(q.header);
  // Worked out from the whole run, so rounding does not add up. Three buffers of 100 frames at
  // 44100 Hz end at 6,802,721 ns, while three rounded lengths would give 6,802,719.
  d.head_end_ns = d.run_start_ns + static_cast<int64_t>(d.run_frames * platform::kNsPerSecond /
                                                         static_cast<uint64_t>(d.format.rate));
  d.head_started = true;
}

// The first queued buffer has played: handed over and given back.
void FinishHead(Device& d, std::unique_lock<std::mutex>& guard) {
  WAVEHDR* h = d.queue.front().header;
  const size_t block = static_cast<size_t>(d.format.channels * d.format.bits / 8);
  if (d.output->clocked()) {
    d.output->play(d.head_start_ns, {reinterpret_cast<const uint8_t*>(h->lpData), d.frames(h) * block});
    // The planned end, not the current time, so a late wake-up does not shift the buffers that
    // follow.
    d.last_end_ns = d.head_end_ns;
  }
  // The entry is removed and the flags changed before the callback, so the callback can write the
  // same header again. Nothing touches the header after the callback, which leaves the program
  // free to release it.
  d.queue.pop_front();
  d.head_started = false;
  GiveBack(h);
  guard.unlock();
  d.notify(WOM_DONE, reinterpret_cast<DWORD_PTR>(h));
  guard.lock();
}

// The device's own thread: every callback comes from here.
void DeviceThread(std::shared_ptr<Device> device) {
  Device& d = *device;
  try {
    // The callback comes before opened is set, so waveOutOpen returns after WOM_OPEN. The
    // program's handle variable is not filled in yet at that point; the callback gets the handle
    // as an argument.
    d.notify(WOM_OPEN, 0);
    {
      std::lock_guard<std::mutex> guard(d.lock);
      d.opened = true;
    }
    d.reply.set();
    std::unique_lock<std::mutex> guard(d.lock);
    for (;;) {
      // Resets go first, ahead of closing and playing, so that no further buffer starts once one
      // has been asked for.
      if (d.resets_asked != d.resets_done) {
        DoReset(d, guard);
        continue;
      }
      if (d.close_asked && d.queue.empty()) break;
      if (d.queue.empty()) {
        // Cleared while the lock is still held. Writers change the queue or the request fields
        // under the lock and signal afterwards, so a change made after the unlock still wakes the
        // thread.
        d.work.reset();
        guard.unlock();
        d.work.wait(std::nullopt);
        guard.lock();
        continue;
      }
      if (!d.output->clocked()) {
        // Live sound: the write takes as long as the device needs.
        WAVEHDR* h = d.queue.front().header;
        d.head_started = true;
        const size_t length = d.frames(h) * static_cast<size_t>(d.format.channels * d.format.bits / 8);
        guard.unlock();
        // The lock is released for the blocking write so that the API calls can go on. A reset
        // asked for meanwhile takes effect after this buffer.
        d.output->play(platform::now_ns(), {reinterpret_cast<const uint8_t*>(h->lpData), length});
        guard.lock();
        FinishHead(d, guard);
        continue;
      }
      if (!d.head_started) StartHead(d);
      const int64_t now = platform::now_ns();
      if (now >= d.head_end_ns) {
        FinishHead(d, guard);
        continue;
      }
      d.work.reset();
      const int64_t wait = d.head_end_ns - now;
      guard.unlock();
      // Ends when the buffer has played, or earlier when a reset is asked for; the loop then looks
      // at everything afresh.
      d.work.wait(wait);
      guard.lock();
    }
    guard.unlock();
    d.output->close(platform::now_ns());
    d.notify(WOM_CLOSE, 0);
    guard.lock();
    // Set after WOM_CLOSE has been delivered, so waveOutClose does not return before that
    // callback.
    d.closed = true;
    guard.unlock();
    d.reply.set();
  } catch (const platform::detail::ThreadExit&) {
    // The process ended under the device: it closes without a word.
    std::unique_lock<std::mutex> guard(d.lock);
    // Leaving the try block has already released its guard, so taking the lock again here cannot
    // block on this same thread.
    if (!d.closed) {
      d.closed = true;
      guard.unlock();
      d.output->close(platform::now_ns());
    }
    Forget(d.handle);
    throw;
  }
}

// The block size and byte rate must agree with the other fields: 16-bit stereo at 44100 Hz needs 4
// and 176400. Refusing zero rates and other sample sizes also keeps the later divisions by rate
// and block valid.
bool ValidFormat(const WAVEFORMATEX& f) {
  if (f.wFormatTag != WAVE_FORMAT_PCM) return false;
  if (f.nChannels == 0 || (f.wBitsPerSample != 8 && f.wBitsPerSample != 16) || f.nSamplesPerSec == 0) return false;
  const unsigned block = f.nChannels * f.wBitsPerSample / 8u;
  return f.nBlockAlign == block && f.nAvgBytesPerSec == f.nSamplesPerSec * block;
}

}  // namespace

std::string describe(const Format& format) {
  return std::to_string(format.rate) + " Hz, " + std::to_string(format.channels) +
         (format.channels == 1 ? " channel, " : " channels, ") + std::to_string(format.bits) + " bits";
}

// Affects later opens only, since an open device holds its own reference to its output.
void set_devices(std::vector<std::shared_ptr<Output>> devices) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  r.devices = std::move(devices);
}

std::vector<std::shared_ptr<Output>> devices() {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.devices;
}

void reset() { set_devices({std::make_shared<VirtualSpeakers>()}); }

size_t open_count() {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.open.size();
}

}  // namespace platform::win32::wave

using platform::win32::wave::Device;

UINT WINAPI waveOutGetNumDevs() { return static_cast<UINT>(platform::win32::wave::devices().size()); }

MMRESULT WINAPI waveOutOpen(LPHWAVEOUT device, UINT device_id, LPCWAVEFORMATEX format, DWORD_PTR callback,
                            DWORD_PTR instance, DWORD flags) {
  namespace wave = platform::win32::wave;
  const bool query = (flags & WAVE_FORMAT_QUERY) != 0;
  if (format == nullptr || (device == nullptr && !query)) return MMSYSERR_INVALPARAM;
  const DWORD kind = flags & CALLBACK_TYPEMASK;
  if (kind != CALLBACK_NULL && kind != CALLBACK_FUNCTION) return MMSYSERR_INVALFLAG;
  if (kind == CALLBACK_FUNCTION && callback == 0) return MMSYSERR_INVALPARAM;
  const auto outputs = wave::devices();
  if (outputs.empty()) return MMSYSERR_NODRIVER;
  if (device_id != WAVE_MAPPER && device_id >= outputs.size()) return MMSYSERR_BADDEVICEID;
  std::shared_ptr<wave::Output> output = outputs[device_id == WAVE_MAPPER ? 0 : device_id];
  if (!platform::win32::wave::ValidFormat(*format)) return WAVERR_BADFORMAT;
  const wave::Format f{format->nChannels, static_cast<int>(format->nSamplesPerSec), format->wBitsPerSample};
  if (!output->supports(f)) return WAVERR_BADFORMAT;
  // A query stops here, before the output is opened, which is why it may pass a null device
  // pointer.
  if (query) return MMSYSERR_NOERROR;
  if (!output->open(f)) return MMSYSERR_ALLOCATED;

  auto d = std::make_shared<Device>();
  d->format = f;
  d->output = output;
  d->callback = kind == CALLBACK_FUNCTION ? reinterpret_cast<WAVECALLBACK>(callback) : nullptr;
  d->instance = instance;
  {
    wave::Registry& r = wave::registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.next += 0x10;
    d->handle = reinterpret_cast<HWAVEOUT>(r.next);
    // Registered before the thread starts, so the handle already works inside the WOM_OPEN
    // callback.
    r.open[d->handle] = d;
  }
  if (!platform::win32::detail::start_thread(platform::win32::current_process_ref(),
                                             [d] { wave::DeviceThread(d); }, "wave device")) {
    // Without a thread nobody else would undo the registration and the opened output.
    wave::Forget(d->handle);
    output->close(platform::now_ns());
    return MMSYSERR_NOMEM;
  }
  wave::AwaitReply(*d, [&] { return d->opened || d->closed; });
  *device = d->handle;
  return MMSYSERR_NOERROR;
}

MMRESULT WINAPI waveOutPrepareHeader(HWAVEOUT device, LPWAVEHDR header, UINT header_size) {
  auto d = platform::win32::wave::Find(device);
  if (!d) return MMSYSERR_INVALHANDLE;
  if (header == nullptr || header_size < sizeof(WAVEHDR) || header->lpData == nullptr) return MMSYSERR_INVALPARAM;
  // The device's thread changes the flags of returned headers under the same lock.
  std::lock_guard<std::mutex> guard(d->lock);
  header->dwFlags |= WHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT WINAPI waveOutUnprepareHeader(HWAVEOUT device, LPWAVEHDR header, UINT header_size) {
  auto d = platform::win32::wave::Find(device);
  if (!d) return MMSYSERR_INVALHANDLE;
  if (header == nullptr || header_size < sizeof(WAVEHDR)) return MMSYSERR_INVALPARAM;
  std::lock_guard<std::mutex> guard(d->lock);
  // A queued header is still in use by the device's thread and has to keep its prepared state.
  if (header->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
  header->dwFlags &= ~WHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT WINAPI waveOutWrite(HWAVEOUT device, LPWAVEHDR header, UINT header_size) {
  auto d = platform::win32::wave::Find(device);
  if (!d) return MMSYSERR_INVALHANDLE;
  if (header == nullptr || header_size < sizeof(WAVEHDR)) return MMSYSERR_INVALPARAM;
  bool idle;
  {
    std::lock_guard<std::mutex> guard(d->lock);
    if ((header->dwFlags & WHDR_PREPARED) == 0) return WAVERR_UNPREPARED;
    if (header->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
    if (d->close_asked) return MMSYSERR_INVALHANDLE;
    // WHDR_INQUEUE stops a second write of the same header until it comes back. The flags go from
    // PREPARED to PREPARED and INQUEUE, then to PREPARED and DONE.
    header->dwFlags = (header->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
    idle = d->queue.empty();
    d->queue.push_back({header, platform::now_ns()});
  }
  // A device that plays already takes the buffer when the one before it ends.
  if (idle) d->work.set();
  return MMSYSERR_NOERROR;
}

// Must not be called from the device's callback: it waits for the very thread that runs the
// callback.
MMRESULT WINAPI waveOutReset(HWAVEOUT device) {
  auto d = platform::win32::wave::Find(device);
  if (!d) return MMSYSERR_INVALHANDLE;
  unsigned ticket;
  {
    std::lock_guard<std::mutex> guard(d->lock);
    if (d->closed) return MMSYSERR_INVALHANDLE;
    ticket = ++d->resets_asked;
  }
  d->work.set();
  // The unsigned difference tells whether this request has been answered, even after the counter
  // wraps. For ticket 5, a count of 4 gives 0xFFFFFFFF and waits on, while 5 gives 0 and 6 gives
  // 1, which end the wait.
  platform::win32::wave::AwaitReply(*d, [&] { return d->resets_done - ticket < 0x80000000u || d->closed; });
  return MMSYSERR_NOERROR;
}

MMRESULT WINAPI waveOutClose(HWAVEOUT device) {
  auto d = platform::win32::wave::Find(device);
  if (!d) return MMSYSERR_INVALHANDLE;
  {
    std::lock_guard<std::mutex> guard(d->lock);
    if (!d->queue.empty()) return WAVERR_STILLPLAYING;
    if (d->close_asked) return MMSYSERR_INVALHANDLE;
    // Set under the same lock as the queue check; waveOutWrite refuses buffers from here on, so
    // the queue stays empty until the thread closes.
    d->close_asked = true;
  }
  d->work.set();
  platform::win32::wave::AwaitReply(*d, [&] { return d->closed; });
  platform::win32::wave::Forget(device);
  return MMSYSERR_NOERROR;
}
