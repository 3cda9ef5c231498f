/*
 * Keeps the local SDP records in one process-wide list behind a mutex, with a flag that says
 * whether a radio is present. Registration depends on that flag and on the bytes being exactly one
 * sequence, as measured by element_size. Readers get a copy of the list, so they can walk it
 * without the lock. Losing the radio drops the records, which must then be registered again.
 */
#include "platform/bth/local_services.h"

#include <atomic>
#include <mutex>

namespace platform::bth::local {

namespace {

// Handles the stack gives out: 0x00010000 upwards (0 is the server's own record).
constexpr uint32_t kFirstRecordHandle = 0x00010000;
constexpr uint8_t kSequenceType = 6;

struct State {
  std::mutex lock;
  std::atomic<bool> radio{false};
  std::vector<Record> records;
  uint32_t next_handle = kFirstRecordHandle;
};

State& state() {
  static State* s = new State;
  return *s;
}

}  // namespace

// Records live in the stack of the radio they were registered with.
void set_radio_present(bool present) {
  std::lock_guard<std::mutex> guard(state().lock);
  // The handle counter keeps running here, unlike in reset, so a new record does not take over the
  // handle of a dropped one.
  if (!present) state().records.clear();
  state().radio.store(present);
}
bool radio_present() { return state().radio.load(); }

std::optional<size_t> element_size(const uint8_t* bytes, size_t available) {
  if (available < 1) return std::nullopt;
  const uint8_t type = bytes[0] >> 3;
  const uint8_t size = bytes[0] & 7;
  if (type == 0) return size == 0 ? std::optional<size_t>(1) : std::nullopt;  // nil
  size_t header = 1, data = 0;
  if (size < 5) {
    data = size_t{1} << size;
  } else {
    // Size index 5, 6 or 7 announces 1, 2 or 4 big-endian length bytes: 0x36 0x01 0x00 means 256
    // data bytes, 259 in total.
    const size_t length_bytes = size_t{1} << (size - 5);
    if (available < 1 + length_bytes) return std::nullopt;
    for (size_t i = 0; i < length_bytes; ++i) data = data << 8 | bytes[1 + i];
    header += length_bytes;
  }
  if (data > available - header) return std::nullopt;
  return header + data;
}

std::optional<uint32_t> add_record(std::vector<uint8_t> bytes, uint32_t class_of_device_service) {
  if (!radio_present()) return std::nullopt;
  const auto size = element_size(bytes.data(), bytes.size());
  // Empty input fails in element_size, so bytes[0] is not reached.
  if (!size || *size != bytes.size() || (bytes[0] >> 3) != kSequenceType) return std::nullopt;
  std::lock_guard<std::mutex> guard(state().lock);
  const uint32_t handle = state().next_handle++;
  state().records.push_back({handle, class_of_device_service, std::move(bytes)});
  return handle;
}

bool remove_record(uint32_t handle) {
  std::lock_guard<std::mutex> guard(state().lock);
  return std::erase_if(state().records, [&](const Record& r) { return r.handle == handle; }) != 0;
}

std::vector<Record> records() {
  std::lock_guard<std::mutex> guard(state().lock);
  return state().records;
}

void reset() {
  std::lock_guard<std::mutex> guard(state().lock);
  state().records.clear();
  state().next_handle = kFirstRecordHandle;
  state().radio.store(false);
}

}  // namespace platform::bth::local
