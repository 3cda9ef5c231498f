// RarOrodeDuror.dll on the PC's disk: the library's exports by name and its
// entry, as the loader binds them into a process that imports it.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace sim::rarorodeduror {

inline const std::wstring kModuleName = L"RarOrodeDuror.dll";

// Every export of the library by name.
const std::map<std::string, void*>& exports();
// Puts the library on the disk, leaving out the exports named in `missing`.
void install(const std::vector<std::string>& missing = {});
void uninstall();

}  // namespace sim::rarorodeduror
