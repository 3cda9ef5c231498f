// A device of a test driver for user-mode file I/O: \\.\IoTestDev, buffered
// I/O, recording what reaches it; requests it holds are completed by the test.
// Plain C++: the user-mode tests include it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace io_test_device {

constexpr uint32_t kEcho = 0x222000 | (0x800 << 2);      // output: the input reversed, octets as asked
constexpr uint32_t kHold = 0x222000 | (0x801 << 2);      // held until completed by the test
constexpr uint32_t kOverflow = 0x222000 | (0x802 << 2);  // STATUS_BUFFER_OVERFLOW with the whole output
constexpr uint32_t kTooSmall = 0x222000 | (0x803 << 2);  // STATUS_BUFFER_TOO_SMALL

void Create();
void Destroy();
// "create \name", "cleanup", "close", "ioctl <code>", "read <length>", in order; emptied.
std::vector<std::string> TakeCalls();
size_t Held();
// Completes the oldest held request (a read or kHold) with the status and the octets.
void CompleteOldest(int32_t status, const std::vector<uint8_t>& data);

}  // namespace io_test_device
