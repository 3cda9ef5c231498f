// Install: the package's console launcher, started in the package folder
// next to the setup engine (setup.exe) and the package configuration.
//
//   Install.exe          interactive installation
//   Install.exe /q       silent installation
//   Install.exe /a       interactive, with the A2DP sink profile
//   Install.exe /q /a    silent, with the A2DP sink profile
#pragma once

#include "platform/win32/win32.h"

// The program's entry: 0 once the setup engine has run, -1 otherwise.
int InstallMain(int argc, WCHAR** argv);

// True when a Bluetooth adapter of the QX6190 family is present: those
// cannot carry the sink profile. Each Bluetooth device found is shown and
// written to the log at log_path.
bool IsQX6190TMCard(const WCHAR* log_path);
