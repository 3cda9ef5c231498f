// The device-control requests user-mode processes send, as the I/O manager
// sees them: who sent which code with what input, and how the driver
// answered. A log records while it is alive (tests, cvnsim's summary).
// Plain C++ types only, so the kernel's side of a test can include it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform::win32 {

struct DeviceControl {
  uint32_t process_id = 0;
  std::wstring service;  // the service the process runs, empty for a program
  uint32_t code = 0;
  std::vector<uint8_t> input;
  int64_t issued_ns = 0;
  bool completed = false;
  int32_t status = 0;         // NTSTATUS of the completion
  uint64_t information = 0;   // octets returned
  std::vector<uint8_t> output;
  int64_t completed_ns = 0;
};

class DeviceControlLog {
 public:
  DeviceControlLog();
  ~DeviceControlLog();
  DeviceControlLog(const DeviceControlLog&) = delete;
  DeviceControlLog& operator=(const DeviceControlLog&) = delete;

  // In the order they were issued; those still held have completed false.
  std::vector<DeviceControl> requests() const;
  // Those of one service's processes (case as given).
  std::vector<DeviceControl> of_service(const std::wstring& service) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

namespace detail {
// From the file functions: a request was issued (its index in every live
// log) and later completed. Nothing is kept when no log is alive.
uint64_t log_device_control(uint32_t code, const void* input, uint32_t input_length);
void log_device_control_done(uint64_t id, int32_t status, uint64_t information, const void* output,
                             uint32_t output_length);
}  // namespace detail

}  // namespace platform::win32
