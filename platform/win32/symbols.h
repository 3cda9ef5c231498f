// The names of the code the virtual PC's programs run: the host program's
// own symbol table, read once when asked, as a debugger reads a program's
// symbols. A function is named without its namespace or parameters.
#pragma once

#include <string>
#include <vector>

namespace platform::win32::detail {

// The entry addresses of the host's functions with that name (none when the
// program carries no symbols of that name).
std::vector<const void*> host_functions_named(const std::string& name);

}  // namespace platform::win32::detail
