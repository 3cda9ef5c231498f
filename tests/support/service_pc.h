// The service on the virtual PC for tests that also use the kernel's side of
// the platform (a radio, remotes), which cannot include the user-mode facade:
// plain calls only.
#pragma once

namespace service_pc {

// A new PC: registry, device interfaces and nodes, the stack's records,
// processes, the service manager; the package's files and the outside
// helper library on its disk.
void Reset();
// "CvnBtAudioServ install" as an administrator; true once the service runs
// with its four records registered.
bool InstallAndWait();
// Stops the service and waits for its process to end.
void Stop();

}  // namespace service_pc
