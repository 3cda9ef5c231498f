#pragma once

namespace cvnsim {
int RunConnect(int argc, char** argv);
int RunScript(int argc, char** argv);
int RunPlay(int argc, char** argv);
int RunInstall(int argc, char** argv);
int RunApp(int argc, char** argv);
int RunSweep(int argc, char** argv);  // sweep.cc
// After a run's world is gone: false, with the blocks named, when the PC kept
// pool blocks (world.h; here for verbs built on the user-mode facade).
bool PoolEmptyAtEnd(const char* verb);
extern const char* const kConnectHelp;
extern const char* const kInstallHelp;
}  // namespace cvnsim
