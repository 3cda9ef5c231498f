// Appends fixed-width fields to a packet being built, in the byte order each
// field of the capture has on the wire or in the file.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace sim::capture {

class ByteWriter {
 public:
  explicit ByteWriter(size_t expected_size = 0) { bytes_.reserve(expected_size); }

  ByteWriter& U8(uint8_t value) {
    bytes_.push_back(value);
    return *this;
  }
  ByteWriter& Le16(uint16_t value) { return Le(value, 2); }
  // The 48-bit device address from the low six octets of a BTH_ADDR.
  ByteWriter& Address(uint64_t address) { return Le(address, 6); }
  ByteWriter& Be32(uint32_t value) { return Be(value, 4); }
  ByteWriter& Be64(uint64_t value) { return Be(value, 8); }
  ByteWriter& Bytes(std::span<const uint8_t> data) {
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return *this;
  }

  // Hands over the packet; the writer is empty afterwards.
  std::vector<uint8_t> Take() { return std::move(bytes_); }

 private:
  ByteWriter& Le(uint64_t value, int octets) {
    for (int i = 0; i < octets; ++i) bytes_.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return *this;
  }
  ByteWriter& Be(uint64_t value, int octets) {
    for (int i = octets - 1; i >= 0; --i) bytes_.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return *this;
  }

  std::vector<uint8_t> bytes_;
};

}  // namespace sim::capture
