// The package's files on the PC's disk: the service's program with the
// imports the loader binds and the library it ships, as the package's setup
// leaves them.
#pragma once

#include <cstdint>
#include <string>

namespace sim::package {

inline const std::wstring kServicePath = L"C:\\Program Files\\Corvane\\CvnBtAudio\\CvnBtAudioServ.exe";
inline const std::wstring kServiceName = L"CvnBtAudioServ";
// The program's file version (its version resource).
constexpr uint16_t kServiceVersion[4] = {1, 0, 0, 0};

// Copies the service's program and RarOrodeDuror.dll, which it imports, to the disk.
void install_files();

}  // namespace sim::package
