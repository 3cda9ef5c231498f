/*
 * Turns a status code into its name by binary search in a table sorted by value. Values compare as
 * unsigned 32-bit numbers, so error codes, negative as NTSTATUS, come after success codes.
 */
#include "driver/core/nt_status_name.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace {

struct NtStatusEntry {
  uint32_t value;
  const char* name;
};

// Sorted by value.
constexpr NtStatusEntry kNames[] = {
#include "driver/core/nt_status_names.inc"
};

}  // namespace

const char* NtStatusName(NTSTATUS status) {
  const auto value = static_cast<uint32_t>(status);
  const auto* it = std::lower_bound(std::begin(kNames), std::end(kNames), value,
                                    [](const NtStatusEntry& e, uint32_t v) { return e.value < v; });
  return it != std::end(kNames) && it->value == value ? it->name : "NTSTATSTR_UNKNOWN_STATUS";
}
