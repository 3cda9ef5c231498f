// NTSTATUS values by their symbolic names, from the OS headers' table.
#include "driver/core/nt_status_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Values without a name must give the fixed text NTSTATSTR_UNKNOWN_STATUS; the last two rows check
// that.
TEST(NtStatusName, NamesKnownValuesAndOnlyThose) {
  const struct {
    // Unsigned because braces reject narrowing: 0xC0000001 does not fit the signed 32-bit
    // NTSTATUS, so the cast waits until the call.
    uint32_t value;
    const char* name;
  } cases[] = {
      {0x00000000, "STATUS_SUCCESS"},  // before its alias STATUS_WAIT_0
      {0x00000080, "STATUS_ABANDONED"},
      {0x00000103, "STATUS_PENDING"},
      {0x00010001, "DBG_EXCEPTION_HANDLED"},
      {0x80000005, "STATUS_BUFFER_OVERFLOW"},
      {0xC0000001, "STATUS_UNSUCCESSFUL"},
      {0xC000000D, "STATUS_INVALID_PARAMETER"},
      {0xC000009A, "STATUS_INSUFFICIENT_RESOURCES"},
      {0xC0020001, "RPC_NT_INVALID_STRING_BINDING"},
      {0xC0140021, "STATUS_ACPI_POWER_REQUEST_FAILED"},
      {0x00000104, "STATUS_REPARSE"},
      {0x12345678, "NTSTATSTR_UNKNOWN_STATUS"},
      {0xFFFFFFFF, "NTSTATSTR_UNKNOWN_STATUS"},
  };
  for (const auto& c : cases) {
    // The std::string makes this compare text, not pointers; std::hex prints a failing value as
    // the table writes it, without 0x.
    EXPECT_EQ(std::string(c.name), NtStatusName(static_cast<NTSTATUS>(c.value))) << std::hex << c.value;
  }
}

}  // namespace
