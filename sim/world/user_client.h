// What a user-mode program does with the driver's control device, for
// tests, tools and fuzz targets: control requests on a handle of their own
// (as the audio service sends them), requests held pending and cancelled,
// and a SinkStream reader that keeps reads pending. Everything runs on
// user-mode threads of the model; the caller drives virtual time. Plain C++
// types only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim::user {

// What a request gave its caller.
struct Completion {
  bool succeeded = false;        // the call (or GetOverlappedResult) returned TRUE
  uint32_t error = 0;            // GetLastError otherwise
  uint32_t information = 0;      // octets transferred
  std::vector<uint8_t> output;   // the output buffer afterwards
};

// Runs fn on a new user-mode thread and drives virtual time until it returns.
void RunInUserThread(const std::function<void()>& fn);

// Opens the name and closes it again; 0, or the Win32 error of the open.
uint32_t OpenError(const std::wstring& name);

// One synchronous control request on a handle of its own to \\.\CvnA2dpSn.
Completion Control(uint32_t code, const std::vector<uint8_t>& input, uint32_t output_length);

// Something a user-mode thread waits for and any thread may set.
class Trigger {
 public:
  Trigger();
  ~Trigger();
  Trigger(const Trigger&) = delete;
  Trigger& operator=(const Trigger&) = delete;
  void fire();
  void* handle() const { return event_; }

 private:
  void* event_;
};

// A control request issued overlapped on a handle of its own by a user
// thread, which then waits for its completion.
class PendingRequest {
 public:
  // Issues it and drives time until DeviceIoControl has returned.
  PendingRequest(uint32_t code, std::vector<uint8_t> input, uint32_t output_length);
  // Closes the handle if it is still open and drives time until the
  // request's thread has ended.
  ~PendingRequest();
  PendingRequest(const PendingRequest&) = delete;
  PendingRequest& operator=(const PendingRequest&) = delete;

  // DeviceIoControl answered ERROR_IO_PENDING.
  bool held() const;
  bool done() const;
  Completion result() const;
  // How many times the request's completion was seen (exactly once).
  int completions() const;

  // From another user thread, driving time until it has returned.
  bool cancel();        // CancelIoEx of this request
  void close_handle();  // CloseHandle of its handle
  // From another user thread once the trigger fires; returns at once.
  void cancel_on(Trigger& trigger);
  void close_handle_on(Trigger& trigger);

 struct State;  // the implementation's, shared with its threads

 private:
  std::shared_ptr<State> state_;
};

// The SinkStream as the audio service reads it: `reads` overlapped reads of
// `length` octets kept pending on \\.\CvnA2dpSn\SinkStream, each re-issued
// as it completes.
class SinkStreamReader {
 public:
  explicit SinkStreamReader(unsigned reads = 31, uint32_t length = 1024);
  ~SinkStreamReader();
  SinkStreamReader(const SinkStreamReader&) = delete;
  SinkStreamReader& operator=(const SinkStreamReader&) = delete;

  // Opens the file and issues the reads; 0 or the Win32 error.
  uint32_t start();
  // Closes the handle (its cleanup cancels the reads) and waits for them.
  void stop();
  void reserve(size_t octets);
  // What the completed reads held since the last take, in the order they completed.
  std::vector<uint8_t> take_pcm();
  // The same into `pcm`, whose room the reader then reuses, so that a long
  // run taking as it goes keeps its size.
  void take_pcm(std::vector<uint8_t>* pcm);
  uint64_t reads_completed() const;
  uint64_t reads_cancelled() const;
  // Lengths of the reads completed since the last call.
  std::vector<uint32_t> take_lengths();

 struct State;  // the implementation's, shared with its threads

 private:
  std::shared_ptr<State> state_;
};

// A SinkStream handle whose reads are issued one by one and checked as they
// complete (scripts): reads complete oldest first.
class SinkStreamFile {
 public:
  struct Read {
    uint32_t length = 0;    // asked for
    bool done = false;
    bool succeeded = false;
    uint32_t error = 0;
    uint32_t information = 0;
    std::vector<uint8_t> data;
  };
  // The SinkStream, or another name of the control device.
  explicit SinkStreamFile(std::wstring name = L"\\\\.\\CvnA2dpSn\\SinkStream");
  ~SinkStreamFile();  // closes the handle and waits for the reads
  SinkStreamFile(const SinkStreamFile&) = delete;
  SinkStreamFile& operator=(const SinkStreamFile&) = delete;

  // Opens \\.\CvnA2dpSn\SinkStream (once); 0 or the Win32 error.
  uint32_t open();
  bool is_open() const;
  // Issues reads of `length` octets, overlapped.
  void read(unsigned count, uint32_t length);
  // The reads issued so far, in order (completed or not).
  std::vector<Read> reads() const;
  // Closes the handle; its cleanup cancels the reads still queued.
  void close();

  struct State;  // the implementation's, shared with its threads

 private:
  std::shared_ptr<State> state_;
};

}  // namespace sim::user
