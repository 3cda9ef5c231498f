// An application of the PC's user that loads the library, for tests that
// also use the kernel's side of the platform: plain calls only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sim::apps {
class PlayerApp;
}

class LibraryApp {
 public:
  LibraryApp();
  ~LibraryApp();
  LibraryApp(const LibraryApp&) = delete;
  LibraryApp& operator=(const LibraryApp&) = delete;
  // Calls the export on a thread of the application and waits; its result.
  int call(const std::string& name, std::vector<uint64_t> arguments = {});

 private:
  std::unique_ptr<sim::apps::PlayerApp> app_;
};
