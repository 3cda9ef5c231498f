#pragma once

namespace cvnsim {
int RunConnect(int argc, char** argv);
int RunScript(int argc, char** argv);
int RunPlay(int argc, char** argv);
int RunInstall(int argc, char** argv);
int RunApp(int argc, char** argv);
int RunSweep(int argc, char** argv);  // sweep.cc
extern const char* const kConnectHelp;
extern const char* const kInstallHelp;
}  // namespace cvnsim
