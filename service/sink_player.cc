// SinkPlayer: the PCM the driver decodes from a phone, read from the
// SinkStream with many reads pending and played on the default wave output
// through a ring of wave buffers.
#include <string.h>

#include "service/outside_library.h"
#include "service/service.h"

namespace {

// Reads kept pending so the driver never lacks one to complete.
constexpr DWORD kReadSlots = 31;
constexpr DWORD kReadLength = 1024;
// The read slots' events, then ReaderStopEvent.
constexpr DWORD kWaitHandles = kReadSlots + 1;
constexpr DWORD kStopSlot = kReadSlots;
// About 0.93 s of 44.1 kHz stereo between the reader and the speakers.
constexpr LONG kWaveBuffers = 40;
constexpr DWORD kWaveBufferSize = 4096;
constexpr SIZE_T kWaveBufferPoolSize = kWaveBuffers * (sizeof(WAVEHDR) + kWaveBufferSize);
static_assert(kWaveBufferPoolSize == 165760);
// No PCM for this long: a partly filled buffer is stale and goes.
constexpr DWORD kPartialFillTimeoutMs = 500;
constexpr DWORD kReaderEndTimeoutMs = 10000;
constexpr DWORD kProbeChannels = 2;
constexpr DWORD kProbeRate = 44100;
constexpr WCHAR kSinkStreamName[] = L"\\\\.\\CvnA2dpSn\\SinkStream";

struct SinkFormat {
  LONG volatile running;  // the reader may go on
  LONG volatile channels;
  LONG volatile rate;
};

// The reader's own: owned by the reader thread while it runs, released by
// StopSinkPlayback once it has ended.
struct ReaderState {
  BYTE buffers[kReadSlots][kReadLength];
  OVERLAPPED overlapped[kReadSlots];
  HANDLE wait[kWaitHandles];
  BYTE* pool;           // WaveBufferPool
  HWAVEOUT device;
  DWORD current;        // the header being filled
  BOOL held;            // a full header waits for a second one
  DWORD held_index;
};

CVN_PROCESS_WIDE(ReaderState, Reader);
// Shared with the wave callback and StopSinkPlayback, so read and written atomically.
CVN_PROCESS_WIDE(PVOID volatile, CurrentSinkFormat);
CVN_PROCESS_WIDE(LONG volatile, FreeBufferCount);
CVN_PROCESS_WIDE(PVOID volatile, ReaderStopEvent);
CVN_PROCESS_WIDE(PVOID volatile, BufferDoneEvent);
CVN_PROCESS_WIDE(LONG volatile, DeviceClosed);
// The reader thread's handle (joinable), and whether a stop gave up waiting
// for it; both under PlaybackLock, which is never held across a wait.
CVN_PROCESS_WIDE(HANDLE, ReaderThread);
CVN_PROCESS_WIDE(BOOL, ReleasePending);
CVN_PROCESS_WIDE(SRWLOCK, PlaybackLock);  // zero-filled: SRWLOCK_INIT

class PlaybackGuard {
 public:
  PlaybackGuard() { AcquireSRWLockExclusive(&PlaybackLock); }
  ~PlaybackGuard() { ReleaseSRWLockExclusive(&PlaybackLock); }
  PlaybackGuard(const PlaybackGuard&) = delete;
  PlaybackGuard& operator=(const PlaybackGuard&) = delete;
};

HANDLE Load(PVOID volatile* slot) { return InterlockedCompareExchangePointer(slot, nullptr, nullptr); }
LONG Read(LONG volatile* value) { return InterlockedCompareExchange(value, 0, 0); }

void CALLBACK IgnoreWaveMessage(HWAVEOUT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {}

WAVEFORMATEX PcmFormat(DWORD channels, DWORD rate) {
  WAVEFORMATEX f{};
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = static_cast<WORD>(channels);
  f.nSamplesPerSec = rate;
  f.wBitsPerSample = 16;
  f.nBlockAlign = static_cast<WORD>(2 * channels);
  f.nAvgBytesPerSec = 2 * channels * rate;
  f.cbSize = 0;
  return f;
}

// The SinkFormat record, created on first use with a fresh wave output test.
SinkFormat* TakeSinkFormat() {
  if (auto* f = static_cast<SinkFormat*>(Load(&CurrentSinkFormat))) return f;
  auto* created = static_cast<SinkFormat*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(SinkFormat)));
  if (created == nullptr) {
    SvcTrace(TRACE_LEVEL_ERROR, TRACE_PLAYBACK, L"no memory for the sink format");
    return nullptr;
  }
  created->running = ProbeWaveOut() ? 1 : 0;
  created->channels = 2;
  created->rate = 44100;
  auto* existing = static_cast<SinkFormat*>(InterlockedCompareExchangePointer(&CurrentSinkFormat, created, nullptr));
  if (existing != nullptr) {
    HeapFree(GetProcessHeap(), 0, created);
    return existing;
  }
  InterlockedExchange(&FreeBufferCount, kWaveBuffers);
  return created;
}

WAVEHDR* Header(DWORD index) {
  ReaderState& r = Reader;
  return reinterpret_cast<WAVEHDR*>(r.pool) + index;
}

void SetUpWaveBufferPool(BYTE* pool) {
  auto* headers = reinterpret_cast<WAVEHDR*>(pool);
  BYTE* data = pool + kWaveBuffers * sizeof(WAVEHDR);
  for (LONG i = 0; i < kWaveBuffers; ++i) {
    headers[i].lpData = reinterpret_cast<LPSTR>(data + i * kWaveBufferSize);
    headers[i].dwBufferLength = kWaveBufferSize;
  }
}

void WriteHeader(WAVEHDR* h) {
  ReaderState& r = Reader;
  const MMRESULT result = waveOutWrite(r.device, h, sizeof(WAVEHDR));
  if (result != MMSYSERR_NOERROR) {
    SvcTrace(TRACE_LEVEL_ERROR, TRACE_PLAYBACK, L"waveOutWrite: %u", result);
  } else {
    SvcTrace(TRACE_LEVEL_BUFFERS, TRACE_PLAYBACK, L"wave buffer %lu written", static_cast<DWORD>(h - Header(0)));
  }
}

// The writer: copies a completed read into the ring and queues each buffer
// that fills. Playback starts, and restarts after running dry, only with
// two full buffers, queued together.
void WriteSinkPcm(const BYTE* data, LONG n) {
  ReaderState& r = Reader;
  while (n > 0) {
    WAVEHDR* h = Header(r.current);
    if (h->dwFlags & WHDR_PREPARED) waveOutUnprepareHeader(r.device, h, sizeof(WAVEHDR));
    const LONG fill = static_cast<LONG>(h->dwUser);
    const LONG room = static_cast<LONG>(kWaveBufferSize) - fill;
    if (n < room) {
      memcpy(h->lpData + fill, data, static_cast<size_t>(n));
      h->dwUser = static_cast<DWORD_PTR>(fill + n);
      return;
    }
    memcpy(h->lpData + fill, data, static_cast<size_t>(room));
    h->dwUser = kWaveBufferSize;
    h->dwBufferLength = kWaveBufferSize;
    waveOutPrepareHeader(r.device, h, sizeof(WAVEHDR));
    if (Read(&DeviceClosed)) return;
    if (Read(&FreeBufferCount) == kWaveBuffers) {
      r.held = TRUE;
      r.held_index = r.current;
    } else if (r.held) {
      WriteHeader(Header(r.held_index));
      WriteHeader(h);
      r.held = FALSE;
    } else {
      WriteHeader(h);
    }
    if (InterlockedDecrement(&FreeBufferCount) == 0) {
      HANDLE done = Load(&BufferDoneEvent);
      ResetEvent(done);
      HANDLE either[2] = {Load(&ReaderStopEvent), done};
      if (WaitForMultipleObjects(2, either, FALSE, INFINITE) == WAIT_OBJECT_0) return;
    }
    r.current = (r.current + 1) % kWaveBuffers;
    Header(r.current)->dwUser = 0;
    n -= room;
    data += room;
  }
}

void StartRead(HANDLE file, DWORD slot) {
  ReaderState& r = Reader;
  if (!ReadFile(file, r.buffers[slot], kReadLength, nullptr, &r.overlapped[slot]) &&
      GetLastError() != ERROR_IO_PENDING) {
    SvcTrace(TRACE_LEVEL_ERROR, TRACE_PLAYBACK, L"SinkStream read %lu: %lu", slot, GetLastError());
  }
}

[[noreturn]] void OutOfMemoryEnd() {
  static const char kMessage[] = "Memory allocation error\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), kMessage, sizeof(kMessage) - 1, &written, nullptr);
  ExitProcess(1);
}

// The reader's loop: the oldest completed read first, scanning from the
// slot after the last one taken.
void ReadSinkStream(HANDLE file, SinkFormat* format) {
  ReaderState& r = Reader;
  DWORD s = 0;
  while (format == nullptr || Read(&format->running) != 0) {
    const DWORD w = WaitForMultipleObjects(kWaitHandles - s, &r.wait[s], FALSE, kPartialFillTimeoutMs);
    if (w == WAIT_TIMEOUT) {
      WAVEHDR* h = Header(r.current);
      if (h->dwUser != 0) {
        SvcTrace(TRACE_LEVEL_VERBOSE, TRACE_PLAYBACK, L"no PCM for %lu ms: %lu octets dropped", kPartialFillTimeoutMs,
                 static_cast<DWORD>(h->dwUser));
        h->dwUser = 0;
      }
      continue;
    }
    if (w == WAIT_FAILED || w >= kWaitHandles - s) {
      SvcTrace(TRACE_LEVEL_ERROR, TRACE_PLAYBACK, L"reader wait: %lu", GetLastError());
      break;
    }
    const DWORD k = s + w;
    if (k == kStopSlot) break;
    DWORD received = 0;
    if (!GetOverlappedResult(file, &r.overlapped[k], &received, TRUE)) {
      SvcTrace(TRACE_LEVEL_ERROR, TRACE_PLAYBACK, L"SinkStream read %lu ended: %lu", k, GetLastError());
      break;
    }
    WriteSinkPcm(r.buffers[k], static_cast<LONG>(received));
    ResetEvent(r.wait[k]);
    StartRead(file, k);
    s = k + 1 < kReadSlots ? k + 1 : 0;
  }
}

DWORD WINAPI SinkReaderThread(LPVOID) {
  ReaderState& r = Reader;
  HANDLE file = CreateFileW(kSinkStreamName, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    SvcTrace(TRACE_LEVEL_ERROR, TRACE_PLAYBACK, L"SinkStream: %lu", GetLastError());
    return 0;
  }
  for (DWORD k = 0; k < kReadSlots; ++k) {
    r.wait[k] = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (r.wait[k] == nullptr) SvcTrace(TRACE_LEVEL_ERROR, TRACE_PLAYBACK, L"read event %lu: %lu", k, GetLastError());
    memset(&r.overlapped[k], 0, sizeof(OVERLAPPED));
    r.overlapped[k].hEvent = r.wait[k];
    StartRead(file, k);
  }
  r.wait[kStopSlot] = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  InterlockedExchangePointer(&ReaderStopEvent, r.wait[kStopSlot]);
  InterlockedExchangePointer(&BufferDoneEvent, CreateEventW(nullptr, TRUE, FALSE, nullptr));

  SinkFormat* format = TakeSinkFormat();
  r.pool = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, kWaveBufferPoolSize));
  if (r.pool == nullptr) OutOfMemoryEnd();
  SetUpWaveBufferPool(r.pool);
  InterlockedExchange(&FreeBufferCount, kWaveBuffers);
  r.current = 0;
  r.held = FALSE;

  const DWORD channels = format ? static_cast<DWORD>(Read(&format->channels)) : 2;
  const DWORD rate = format ? static_cast<DWORD>(Read(&format->rate)) : 44100;
  const WAVEFORMATEX wave = PcmFormat(channels, rate);
  const MMRESULT opened = waveOutOpen(&r.device, WAVE_MAPPER, &wave, reinterpret_cast<DWORD_PTR>(&WaveCallback),
                                      reinterpret_cast<DWORD_PTR>(&FreeBufferCount), CALLBACK_FUNCTION);
  if (opened != MMSYSERR_NOERROR) {
    SvcTrace(TRACE_LEVEL_ERROR, TRACE_PLAYBACK, L"wave output %lu Hz, %lu channels: %u", rate, channels, opened);
    CloseHandle(file);
    return 0;
  }
  SvcTrace(TRACE_LEVEL_INFORMATION, TRACE_PLAYBACK, L"playing %lu Hz, %lu channels", rate, channels);
  ReadSinkStream(file, format);

  MMRESULT result = waveOutReset(r.device);
  if (result != MMSYSERR_NOERROR) SvcTrace(TRACE_LEVEL_ERROR, TRACE_PLAYBACK, L"waveOutReset: %u", result);
  result = waveOutClose(r.device);
  if (result != MMSYSERR_NOERROR) SvcTrace(TRACE_LEVEL_ERROR, TRACE_PLAYBACK, L"waveOutClose: %u", result);
  CloseHandle(file);
  return 0;
}

// What an ended reader leaves: its handles and the pool. Only once the
// reader has ended.
void ReleaseReader() {
  ReaderState& r = Reader;
  InterlockedExchangePointer(&ReaderStopEvent, nullptr);
  for (HANDLE& h : r.wait) {
    if (h) CloseHandle(h);
    h = nullptr;
  }
  if (HANDLE done = InterlockedExchangePointer(&BufferDoneEvent, nullptr)) CloseHandle(done);
  if (r.pool) HeapFree(GetProcessHeap(), 0, r.pool);
  r.pool = nullptr;
}

void DeleteSinkFormat() {
  if (PVOID f = InterlockedExchangePointer(&CurrentSinkFormat, nullptr)) HeapFree(GetProcessHeap(), 0, f);
}

// The reader thread's handle, closed and cleared, once the reader has ended.
void ForgetReaderThread() {
  PlaybackGuard guard;
  if (ReaderThread) CloseHandle(ReaderThread);
  ReaderThread = nullptr;
  ReleasePending = FALSE;
}

}  // namespace

void CALLBACK WaveCallback(HWAVEOUT, UINT message, DWORD_PTR instance, DWORD_PTR, DWORD_PTR) {
  switch (message) {
    case WOM_OPEN:
      InterlockedExchange(&DeviceClosed, 0);
      break;
    case WOM_CLOSE:
      InterlockedExchange(&DeviceClosed, 1);
      if (HANDLE stop = Load(&ReaderStopEvent)) SetEvent(stop);
      break;
    case WOM_DONE:
      InterlockedIncrement(reinterpret_cast<LONG volatile*>(instance));
      if (HANDLE done = Load(&BufferDoneEvent)) SetEvent(done);
      break;
    default:
      break;
  }
}

bool ProbeWaveOut() {
  HWAVEOUT device = nullptr;
  const WAVEFORMATEX format = PcmFormat(kProbeChannels, kProbeRate);
  const MMRESULT opened = waveOutOpen(&device, WAVE_MAPPER, &format, reinterpret_cast<DWORD_PTR>(&IgnoreWaveMessage),
                                      0, CALLBACK_FUNCTION);
  if (opened != MMSYSERR_NOERROR) {
    SvcTrace(TRACE_LEVEL_ERROR, TRACE_PLAYBACK, L"no wave output: %u", opened);
    return false;
  }
  const MMRESULT closed = waveOutClose(device);
  if (closed != MMSYSERR_NOERROR) SvcTrace(TRACE_LEVEL_ERROR, TRACE_PLAYBACK, L"wave output test close: %u", closed);
  return true;
}

void StartSinkPlayback(DWORD channels, DWORD rate) {
  HANDLE thread;
  BOOL pending;
  {
    PlaybackGuard guard;
    thread = ReaderThread;
    pending = ReleasePending;
  }
  DWORD code = 0;
  const bool running = thread != nullptr && GetExitCodeThread(thread, &code) && code == STILL_ACTIVE;
  if (running && pending) {
    // The last session's reader never ended: this one cannot play.
    SvcTrace(TRACE_LEVEL_ERROR, TRACE_PLAYBACK, L"the last reader still runs: nothing plays");
    return;
  }
  if (thread != nullptr && !running) {
    // A reader that ended without a stop: its leftovers go before a new one.
    ReleaseReader();
    if (pending) DeleteSinkFormat();
    ForgetReaderThread();
    thread = nullptr;
  }
  SinkFormat* format = TakeSinkFormat();
  if (format != nullptr) {
    InterlockedExchange(&format->channels, static_cast<LONG>(channels));
    InterlockedExchange(&format->rate, static_cast<LONG>(rate));
  }
  if (running) return;
  HANDLE started = CreateThread(nullptr, 0, SinkReaderThread, nullptr, 0, nullptr);
  if (started == nullptr) {
    SvcTrace(TRACE_LEVEL_ERROR, TRACE_PLAYBACK, L"cannot start the reader: %lu", GetLastError());
    return;
  }
  PlaybackGuard guard;
  ReaderThread = started;
}

void StopSinkPlayback() {
  if (HANDLE stop = Load(&ReaderStopEvent)) SetEvent(stop);
  HANDLE thread;
  {
    PlaybackGuard guard;
    thread = ReaderThread;
  }
  if (thread != nullptr && WaitForSingleObject(thread, kReaderEndTimeoutMs) != WAIT_OBJECT_0) {
    // Its buffers, events and pool stay while it runs; the next stop, or the
    // next start once it has ended, releases them.
    SvcTrace(TRACE_LEVEL_ERROR, TRACE_PLAYBACK, L"the reader has not ended %lu ms after the stop", kReaderEndTimeoutMs);
    PlaybackGuard guard;
    ReleasePending = TRUE;
    return;
  }
  const LONG count = Read(&FreeBufferCount);
  HANDLE done = Load(&BufferDoneEvent);
  if (done != nullptr && count != kWaveBuffers && count != kWaveBuffers - 1 && count != 0) {
    for (;;) {
      ResetEvent(done);
      if (Read(&FreeBufferCount) == kWaveBuffers) break;
      WaitForSingleObject(done, INFINITE);
    }
  }
  ReleaseReader();
  DeleteSinkFormat();
  ForgetReaderThread();
}

int BeginSinkSession(ULONGLONG address, DWORD rate, DWORD channels) {
  VavOrureVoOrdinal8(address);
  SvcTrace(TRACE_LEVEL_INFORMATION, TRACE_PLAYBACK, L"sink session %012llX: %lu Hz, %lu channels", address, rate,
           channels);
  StartSinkPlayback(channels, rate);
  return 0;
}

void EndSinkSession() {
  SvcTrace(TRACE_LEVEL_INFORMATION, TRACE_PLAYBACK, L"sink session ends");
  if (auto* f = static_cast<SinkFormat*>(Load(&CurrentSinkFormat))) InterlockedExchange(&f->running, 0);
  StopSinkPlayback();
}
