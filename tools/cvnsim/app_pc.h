// The PC behind cvnsim app --pc: the driver as the OS loads it, the audio
// service installed and running, and a virtual phone paired and in range
// that waits for the PC to connect. Plain types: the application's side
// includes the user-mode facade.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace cvnsim {

class AppPc {
 public:
  AppPc();
  // Takes the phone away and tears the PC down in order.
  ~AppPc();
  AppPc(const AppPc&) = delete;
  AppPc& operator=(const AppPc&) = delete;

  // False, with the reason, when the PC or its service did not come up.
  bool ok() const;
  const std::string& error() const;
  uint64_t phone_address() const;
  // What the phone's stream end is doing, for the summary.
  std::string phone_state() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cvnsim
