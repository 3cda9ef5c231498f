// The program's entry on the OS; the virtual PC starts InstallMain itself.
#include "install/install.h"

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) { return InstallMain(argc, argv); }
#endif
