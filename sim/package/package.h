// The package's files on the PC's disk: the service's program with the
// imports the loader binds and the library it ships, as the package's setup
// leaves them.
#pragma once

#include <string>

namespace sim::package {

inline const std::wstring kServicePath = L"C:\\Program Files\\Corvane\\CvnBtAudio\\CvnBtAudioServ.exe";
inline const std::wstring kServiceName = L"CvnBtAudioServ";

// Copies the service's program and RarOrodeDuror.dll, which it imports, to the disk.
void install_files();

}  // namespace sim::package
