// Reads a minidump file as a debugger does: the header, the stream
// directory, each stream inside the file; fields by offset, strings by RVA.
// And the outside reader: lldb opens the dump and tells what it sees.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>

class MinidumpReader {
 public:
  struct Location {
    uint32_t size = 0, rva = 0;
  };

  // False with *error when the header, the directory or a stream lies
  // outside the file or the signature is not a minidump's.
  bool parse(std::string bytes, std::string* error) {
    bytes_ = std::move(bytes);
    if (bytes_.size() < 32 || u32(0) != 0x504D444D) return Fail(error, "no MDMP signature");
    if ((u32(4) & 0xFFFF) != 0xA793) return Fail(error, "not version 0xA793");
    const uint32_t count = u32(8), directory = u32(12);
    if (!Inside(directory, uint64_t{count} * 12)) return Fail(error, "directory outside the file");
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t at = directory + i * 12;
      const Location l{u32(at + 4), u32(at + 8)};
      if (!Inside(l.rva, l.size)) return Fail(error, "stream " + std::to_string(u32(at)) + " outside the file");
      if (!streams_.emplace(u32(at), l).second) return Fail(error, "stream " + std::to_string(u32(at)) + " twice");
    }
    return true;
  }

  std::optional<Location> stream(uint32_t type) const {
    auto it = streams_.find(type);
    return it == streams_.end() ? std::nullopt : std::optional<Location>(it->second);
  }
  size_t stream_count() const { return streams_.size(); }
  uint16_t u16(uint64_t at) const { return Read<uint16_t>(at); }
  uint32_t u32(uint64_t at) const { return Read<uint32_t>(at); }
  uint64_t u64(uint64_t at) const { return Read<uint64_t>(at); }
  // A MINIDUMP_STRING, narrowed (the tests' texts are ASCII); "<bad>" outside the file.
  std::string text(uint32_t rva) const {
    if (!Inside(rva, 4) || !Inside(rva + 4ull, u32(rva))) return "<bad>";
    std::string s;
    for (uint32_t i = 0; i < u32(rva) / 2; ++i) s.push_back(static_cast<char>(u16(rva + 4ull + 2 * i)));
    return s;
  }
  bool inside(uint64_t at, uint64_t size) const { return Inside(at, size); }

 private:
  static bool Fail(std::string* error, const std::string& why) {
    if (error) *error = why;
    return false;
  }
  bool Inside(uint64_t at, uint64_t size) const { return at <= bytes_.size() && bytes_.size() - at >= size; }
  template <typename T>
  T Read(uint64_t at) const {
    T v{};
    if (Inside(at, sizeof(T))) std::memcpy(&v, bytes_.data() + at, sizeof(T));
    return v;
  }
  std::string bytes_;
  std::map<uint32_t, Location> streams_;
};

// What lldb prints after opening the dump as a core file and listing its
// threads and modules; empty when it cannot run.
inline std::string LldbOpens(const std::string& host_path) {
  const std::string command = "lldb --batch --no-lldbinit --core '" + host_path +
                              "' -o 'process status' -o 'thread list' -o 'image list' 2>&1";
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), p)) > 0) out.append(buffer.data(), n);
    pclose(p);
  }
  return out;
}
