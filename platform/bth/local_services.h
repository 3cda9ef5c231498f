// The PC's own side of its Bluetooth stack as user mode reaches it: whether
// a radio is there, and the records of the local SDP server (what
// WSASetServiceW registers and the SDP server answers remote devices from).
// Plain C++ types only, so both sides of the platform can include it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace platform::bth::local {

// A radio the stack runs (the PC's radio hardware says so).
void set_radio_present(bool present);
bool radio_present();

struct Record {
  uint32_t handle;                  // the server's record handle (attribute 0x0000)
  uint32_t class_of_device_service; // service bits the record adds to the class of device
  std::vector<uint8_t> bytes;       // the record as registered: one data element sequence
};

// Registers a record (one data element sequence, checked); nullopt when the
// bytes are not one, or there is no radio.
std::optional<uint32_t> add_record(std::vector<uint8_t> bytes, uint32_t class_of_device_service);
bool remove_record(uint32_t handle);
std::vector<Record> records();
// No radio, no records (a new world).
void reset();

// The length of the data element at bytes[0], header included, or nullopt
// when it does not fit in the bytes given.
std::optional<size_t> element_size(const uint8_t* bytes, size_t available);

}  // namespace platform::bth::local
