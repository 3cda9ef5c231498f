// The PC's drives on a fresh temporary host folder for one test, with the
// PC's OS back to its defaults afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/win32/file_system.h"
#include "platform/win32/system_info.h"

class PcDrives {
 public:
  PcDrives() {
    std::string pattern = (std::filesystem::temp_directory_path() / "cvn-test-pc-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
    platform::win32::fs::mount(root_);
  }
  ~PcDrives() {
    platform::win32::fs::unmount();
    platform::win32::reset_pc_system();
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  PcDrives(const PcDrives&) = delete;
  PcDrives& operator=(const PcDrives&) = delete;
  // Where drive C: is on the host.
  std::filesystem::path c() const { return std::filesystem::path(root_) / "C"; }

 private:
  std::string root_;
};
