#include "install/install.h"

namespace {

// The Bluetooth device setup class, {e0cbf06c-cd8b-4647-bb8a-263b43f0f974}.
const GUID kBluetoothClass = {0xe0cbf06c, 0xcd8b, 0x4647, {0xbb, 0x8a, 0x26, 0x3b, 0x43, 0xf0, 0xf9, 0x74}};

// USB adapters of the QX6190 family (one vendor, four products): their
// firmware cannot carry the A2DP sink profile.
const WCHAR* const kQX6190Adapters[] = {
    L"VID_3A96&PID_6190",
    L"VID_3A96&PID_6191",
    L"VID_3A96&PID_6192",
    L"VID_3A96&PID_619A",
};

// The first read of a device's hardware IDs; longer lists are read again at
// the size the system reports.
constexpr DWORD kHardwareIdBufferSize = 8192;
// Room for the quoted program, the switches and the quoted setup log.
constexpr size_t kCommandLineSize = 2 * MAX_PATH + 32;

const WCHAR kConfigSP[] = L"BTIsConfigSP.ini";
const WCHAR kConfig[] = L"BTIsConfig.ini";

struct Options {
  bool silent = false;
  bool sink = false;
};

// The adapter check's answer, once it ran.
struct AdapterCheck {
  bool ran = false;
  bool listed = false;
};

// Appends tail to the path in buffer (of size characters); false, with the
// buffer unchanged, when the result would not fit.
bool Append(WCHAR* buffer, size_t size, const WCHAR* tail) {
  const size_t used = wcslen(buffer);
  const size_t more = wcslen(tail);
  if (used + more + 1 > size) return false;
  wcscpy(buffer + used, tail);
  return true;
}

// path = folder + tail; false (and an empty path) when it does not fit.
bool MakePath(WCHAR* path, const WCHAR* folder, const WCHAR* tail) {
  path[0] = 0;
  if (!Append(path, MAX_PATH, folder) || !Append(path, MAX_PATH, tail)) {
    path[0] = 0;
    return false;
  }
  return true;
}

void WritePrefix(FILE* log, const SYSTEMTIME& t) {
  fwprintf_s(log, L"TIME: %d-%02d-%04d %02d:%02d:%02d .", t.wMonth, t.wDay, t.wYear, t.wHour, t.wMinute, t.wSecond);
}

// A prefixed line through a second handle of the log, opened for it alone.
void AppendLog(const WCHAR* log_path, const SYSTEMTIME& start, const WCHAR* message) {
  FILE* log = _wfopen(log_path, L"a");
  if (log == NULL) return;
  WritePrefix(log, start);
  fwprintf_s(log, L"%ls", message);
  fclose(log);
}

void PrintUsage(bool listed_adapter) {
  printf_s("Usage: \n");
  printf_s("Install.exe --> UI install\n");
  if (!listed_adapter) printf_s("Install.exe /a--> UI install with A2DP sink profile\n");
  printf_s("Install.exe /q--> Silent install\n");
  if (!listed_adapter) printf_s("Install.exe /q /a--> Silent install with A2DP sink profile\n");
}

// The sink profile is refused on a listed adapter.
bool SinkAllowed(const WCHAR* log_path, AdapterCheck* check) {
  check->ran = true;
  check->listed = IsQX6190TMCard(log_path);
  if (check->listed) printf_s("Sorry, your platform doesn't support A2DP_SINK profile.\n");
  return !check->listed;
}

bool ParseCommandLine(int argc, WCHAR** argv, const WCHAR* log_path, Options* options, AdapterCheck* check) {
  if (argc == 1) return true;
  if (argc == 2 && _wcsicmp(argv[1], L"/q") == 0) {
    options->silent = true;
    return true;
  }
  if (argc == 2 && _wcsicmp(argv[1], L"/a") == 0) {
    if (!SinkAllowed(log_path, check)) return false;
    options->sink = true;
    printf_s("Will install A2DP_SINK profile.\n");
    return true;
  }
  if (argc == 3 && _wcsicmp(argv[1], L"/q") == 0 && _wcsicmp(argv[2], L"/a") == 0) {
    if (!SinkAllowed(log_path, check)) return false;
    options->silent = true;
    options->sink = true;
    printf_s("Will silent install A2DP_SINK profile.\n");
    return true;
  }
  return false;
}

bool Wow64() {
  typedef BOOL(WINAPI * IsWow64ProcessFn)(HANDLE, PBOOL);
  HMODULE kernel32 = GetModuleHandleW(L"kernel32");
  FARPROC found = kernel32 ? GetProcAddress(kernel32, "IsWow64Process") : NULL;
  if (found == NULL) return false;
  IsWow64ProcessFn is_wow64 = reinterpret_cast<IsWow64ProcessFn>(reinterpret_cast<void (*)(void)>(found));
  BOOL wow64 = FALSE;
  return is_wow64(GetCurrentProcess(), &wow64) && wow64;
}

// The program's path is quoted, so a package folder with spaces cannot name
// another program; the silent tail is the setup engine's own syntax.
void BuildSetupCommandLine(WCHAR* command, const WCHAR* package_folder, const WCHAR* setup_log, bool silent) {
  command[0] = 0;
  Append(command, kCommandLineSize, L"\"");
  Append(command, kCommandLineSize, package_folder);
  Append(command, kCommandLineSize, L"\\setup.exe\"");
  if (!silent) return;
  Append(command, kCommandLineSize, L" /s -f2\"");
  Append(command, kCommandLineSize, setup_log);
  Append(command, kCommandLineSize, L"\"");
}

}  // namespace

bool IsQX6190TMCard(const WCHAR* log_path) {
  HDEVINFO devices = SetupDiGetClassDevsW(&kBluetoothClass, NULL, NULL, DIGCF_PRESENT);
  if (devices == INVALID_HANDLE_VALUE) return false;
  bool listed = false;
  SP_DEVINFO_DATA device;
  memset(&device, 0, sizeof(device));
  device.cbSize = sizeof(device);
  for (DWORD index = 0; !listed && SetupDiEnumDeviceInfo(devices, index, &device); ++index) {
    DWORD size = kHardwareIdBufferSize;
    // Two characters more than asked for: the list ends in a terminator whatever the system wrote.
    BYTE* ids = static_cast<BYTE*>(calloc(size + 2 * sizeof(WCHAR), 1));
    bool have_ids = false;
    while (ids != NULL) {
      DWORD type = 0;
      DWORD required = 0;
      if (SetupDiGetDeviceRegistryPropertyW(devices, &device, SPDRP_HARDWAREID, &type, ids, size, &required)) {
        have_ids = type == REG_MULTI_SZ;
        break;
      }
      if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || required <= size) break;
      free(ids);
      size = required;
      ids = static_cast<BYTE*>(calloc(size + 2 * sizeof(WCHAR), 1));
    }
    if (have_ids && reinterpret_cast<const WCHAR*>(ids)[0] != 0) {
      const WCHAR* id = reinterpret_cast<const WCHAR*>(ids);
      printf_s("Bluetooth Class Device:\n%ls\n\n", id);
      FILE* log = _wfopen(log_path, L"a");
      if (log != NULL) {
        fwprintf_s(log, L"--------------->>\n");
        fwprintf_s(log, L"Find Bluetooth Class Device: %ls\n", id);
        fwprintf_s(log, L"\n");
        fclose(log);
      }
      if (wcsstr(id, L"VID") != NULL && wcsstr(id, L"PID") != NULL) {
        for (const WCHAR* fragment : kQX6190Adapters) {
          if (wcsstr(id, fragment) != NULL) listed = true;
        }
      }
    }
    free(ids);
  }
  SetupDiDestroyDeviceInfoList(devices);
  return listed;
}

int InstallMain(int argc, WCHAR** argv) {
  // 1. The log: folder, start time, locale, the file.
  WCHAR common_data[MAX_PATH] = L"";
  SHGetFolderPathW(NULL, CSIDL_COMMON_APPDATA, NULL, SHGFP_TYPE_CURRENT, common_data);
  WCHAR log_folder[MAX_PATH], log_path[MAX_PATH], setup_log[MAX_PATH];
  MakePath(log_folder, common_data, L"\\Corvane");
  SHCreateDirectoryExW(NULL, log_folder, NULL);
  MakePath(log_path, log_folder, L"\\BTInstall.log");
  MakePath(setup_log, log_folder, L"\\setup.log");
  SYSTEMTIME start;
  GetLocalTime(&start);
  _wsetlocale(LC_ALL, L"chs");
  FILE* log = _wfopen(log_path, L"a");
  if (log != NULL) setvbuf(log, NULL, _IONBF, 0);

  // 2. The command line.
  Options options;
  AdapterCheck check;
  if (!ParseCommandLine(argc, argv, log_path, &options, &check)) {
    if (!check.ran) check.listed = IsQX6190TMCard(log_path);
    PrintUsage(check.listed);
    if (log != NULL) fclose(log);
    return -1;
  }

  // 3. The package folder: where this program is.
  WCHAR package_folder[MAX_PATH] = L"";
  const DWORD length = GetModuleFileNameW(NULL, package_folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) package_folder[0] = 0;
  WCHAR* slash = wcsrchr(package_folder, L'\\');
  if (slash != NULL) *slash = 0;
  if (log != NULL) {
    WritePrefix(log, start);
    fwprintf_s(log, L"Current Path: %ls\n\n", package_folder);
  }

  // 4. The install folder, in the 32-bit program files folder under WOW64.
  WCHAR program_files[MAX_PATH] = L"";
  SHGetFolderPathW(NULL, Wow64() ? CSIDL_PROGRAM_FILESX86 : CSIDL_PROGRAM_FILES, NULL, SHGFP_TYPE_CURRENT,
                   program_files);
  WCHAR install_folder[MAX_PATH];
  MakePath(install_folder, program_files, L"\\CORVANE\\CORVANE Bluetooth");
  SHCreateDirectoryExW(NULL, install_folder, NULL);
  if (log != NULL) {
    WritePrefix(log, start);
    fwprintf_s(log, L"Install Path: %ls\n\n", install_folder);
  }

  // 5. The package configuration must be there, whatever the OS.
  WCHAR package_config_sp[MAX_PATH], package_config[MAX_PATH], installed_config[MAX_PATH];
  const bool sp_path = package_folder[0] != 0 && MakePath(package_config_sp, package_folder, L"\\") &&
                       Append(package_config_sp, MAX_PATH, kConfigSP);
  if (!sp_path || GetFileAttributesW(package_config_sp) == INVALID_FILE_ATTRIBUTES) {
    printf_s("BTIsConfigSP.ini Not Exist!\n");
    AppendLog(log_path, start, L"!!!BTIsConfigSP.ini Not Exist!\n");
    if (log != NULL) fclose(log);
    return -1;
  }
  MakePath(package_config, package_folder, L"\\");
  Append(package_config, MAX_PATH, kConfig);
  MakePath(installed_config, install_folder, L"\\");
  Append(installed_config, MAX_PATH, kConfig);

  // 6. The configuration for the OS, with the sink profile switched on where asked.
  OSVERSIONINFOW version;
  memset(&version, 0, sizeof(version));
  version.dwOSVersionInfoSize = sizeof(version);
  GetVersionExW(&version);
  const WCHAR* install_type;
  if (version.dwMajorVersion == 6 && version.dwMinorVersion == 1) {
    CopyFileW(package_config, installed_config, FALSE);
    if (options.sink) {
      WritePrivateProfileStringW(L"Windows7", L"A2DPSNK", L"1", installed_config);
      if (log != NULL) {
        WritePrefix(log, start);
        fwprintf_s(log, L"Windows7 open A2DPSNK profile,  set config A2PDSNK =1 finished!\n");
      }
    }
    install_type = options.silent ? L"InstallType is FullPackage&SilentInstall!\n" : L"InstallType is FullPackage&UIInstall!\n";
  } else {
    CopyFileW(package_config_sp, installed_config, FALSE);
    if (options.sink) {
      WritePrivateProfileStringW(L"Windows10", L"A2DPSNK", L"1", installed_config);
      WritePrivateProfileStringW(L"Windows10", L"A2DP", L"1", installed_config);
      if (log != NULL) {
        WritePrefix(log, start);
        fwprintf_s(log, L"Windows10 open A2DPSNK profile, set config A2PDSNK =1 finished!\n\n");
      }
    }
    install_type =
        options.silent ? L"InstallType is SilentInstall&qxSPPackage!\n\n" : L"InstallType is qxSPPackageNoSilent!\n\n";
  }

  // 7. The setup engine's command line.
  WCHAR command[kCommandLineSize];
  BuildSetupCommandLine(command, package_folder, setup_log, options.silent);
  if (log != NULL) {
    WritePrefix(log, start);
    fwprintf_s(log, L"%ls", install_type);
    fclose(log);
  }

  // 8. The setup engine, waited for; its own exit code is its business.
  STARTUPINFOW startup;
  memset(&startup, 0, sizeof(startup));
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process;
  memset(&process, 0, sizeof(process));
  if (!CreateProcessW(NULL, command, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process)) {
    printf_s("Create process Error:%x\n", static_cast<unsigned int>(GetLastError()));
    AppendLog(log_path, start, L"!!!CallInstallShield!\n");
    printf_s("CallInstallShield Failed!\n\n");
    return -1;
  }
  printf_s("Installing, please wait...\n");
  WaitForSingleObject(process.hProcess, INFINITE);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  return 0;
}
