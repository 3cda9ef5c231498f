// The audio service's side of the world: the PC's user-mode state a new
// machine starts from, the package's program and the outside helper library
// on its disk, and what an administrator and the service manager do with the
// service. Plain calls, so the world's kernel side can use them.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/world/world.h"

namespace sim::world::service_pc {

// A new PC's user mode: processes, the service manager, the stack's local
// records, the Config Manager's knobs; with the service's files and the
// helper library when the service is to be installed.
void NewMachine(const ServiceOptions& options);
// "CvnBtAudioServ install" as an administrator, then time until the service
// runs with its four records (true) or has settled otherwise (false).
bool Install();
// StartServiceW from an administrator's program, then as Install.
bool Start();
// "CvnBtAudioServ uninstall" as an administrator, then time until no service process is alive.
void Uninstall();
// STOP as an administrator, then time until no service process is alive.
void Stop();
// The service manager's boot, then as Install.
bool Boot();
uint32_t State();
std::vector<uint32_t> States();
unsigned Starts();
// A control through the service manager from a program of the token; 0 or the Win32 error.
uint32_t Control(uint32_t code, bool administrator);
// The PC's drives: a fresh host folder for them; mounting it makes the OS's
// own folders (the system's temporary folder among them); unmounting
// removes the folder when it was the world's own.
std::string MakeDiskFolder();
void MountDisk(const std::string& host_root);
void UnmountDisk(const std::string& host_root, bool remove);
// A crash of the service's process at FUNCTION[:MODULE], and the crashes so far.
bool ArmCrash(const std::string& point, std::string* error);
std::vector<World::ServiceCrash> Crashes();
// After the last process: forgets what ran.
void Forget();

}  // namespace sim::world::service_pc
