/*
 * Presents the library to the simulated loader: a table pairs export names with the addresses of
 * functions linked into this program, and install hands a copy of that table and the entry point
 * to the win32 layer. Names can be struck from the copy, which gives a library that lacks those
 * exports. Removal uses the same module name as installation.
 */
#include "sim/apps/rarorodeduror_module.h"

#include "avrcpctrl/RarOrodeDuror.h"
#include "platform/win32/process.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);

namespace sim::rarorodeduror {

namespace {

// Deduces the function's type, so exports with different signatures fit one table. The void
// pointer no longer carries the signature, so a caller must cast back to the exact type.
template <typename F>
void* Address(F f) {
  return reinterpret_cast<void*>(f);
}

}  // namespace

const std::map<std::string, void*>& exports() {
  // Built on the first call and shared by reference afterwards. CVN_EXPORT makes the key and the
  // address from one token, so the two cannot drift apart.
  static const std::map<std::string, void*> table{
#define CVN_EXPORT(name) {#name, Address(&name)}
      CVN_EXPORT(RarOrodeDurorConnect),
      CVN_EXPORT(RarOrodeDurorDisconnect),
      CVN_EXPORT(RarOrodeDurorPlay),
      CVN_EXPORT(RarOrodeDurorPause),
      CVN_EXPORT(RarOrodeDurorStop),
      CVN_EXPORT(RarOrodeDurorPrevTrack),
      CVN_EXPORT(RarOrodeDurorNextTrack),
      CVN_EXPORT(RarOrodeDurorFastForward),
      CVN_EXPORT(RarOrodeDurorRewind),
      CVN_EXPORT(RarOrodeDurorVolumeChange),
      CVN_EXPORT(RarOrodeDurorSetRepeatMode),
      CVN_EXPORT(RarOrodeDurorSetShuffle),
      CVN_EXPORT(RarOrodeDurorSetBtAddr),
      CVN_EXPORT(RarOrodeDurorSetVolumeValue),
      CVN_EXPORT(RarOrodeDurorSetValueOfRepeatMode),
      CVN_EXPORT(RarOrodeDurorSetValueOfShuffleMode),
      CVN_EXPORT(RarOrodeDurorAvrcpServiceStop),
      CVN_EXPORT(AvrcpCmdConnect),
      CVN_EXPORT(AvrcpCmdDisconnect),
      CVN_EXPORT(AvrcpCmdPlay),
      CVN_EXPORT(AvrcpCmdPause),
      CVN_EXPORT(AvrcpCmdNext),
      CVN_EXPORT(AvrcpCmdPrev),
      CVN_EXPORT(InitWmiReportEvt),
      CVN_EXPORT(ExitWmiReportEvt),
      CVN_EXPORT(RegistAvrcpCTNotifyStringCallBack),
      CVN_EXPORT(RegistAvrcpCTNotifyChangedCallBack),
      CVN_EXPORT(RegistAvrcpCTNotSupportV14CallBack),
      CVN_EXPORT(RegistAvrcpCTPlyingPlayStatusCallBack),
      CVN_EXPORT(RegistAvrcpCTAppSettingCallBack),
      CVN_EXPORT(RegistAvrcpCTAppSettingSupportedValuesCallBack),
      CVN_EXPORT(unRegistAvrcpCTNotifyStringCallBack),
      CVN_EXPORT(unRegistAvrcpCTNotifyChangedCallBack),
      CVN_EXPORT(unRegistAvrcpCTPlyingPlayStatusCallBack),
      CVN_EXPORT(A2dpCmdSinkConnect),
      CVN_EXPORT(A2dpCmdSinkDisconnect),
      CVN_EXPORT(RegisterA2dpSinkStatus),
      CVN_EXPORT(UnRegisterA2dpSinkStatus),
#undef CVN_EXPORT
  };
  return table;
}

void install(const std::vector<std::string>& missing) {
  platform::win32::Module m;
  m.name = kModuleName;
  m.names = exports();
  // Erases from the module's own copy, so the shared table stays complete for a later install. A
  // name that is not in the table changes nothing.
  for (const auto& name : missing) m.names.erase(name);
  m.dll_main = &DllMain;
  platform::win32::install_module(m);
}

void uninstall() { platform::win32::remove_module(kModuleName); }

}  // namespace sim::rarorodeduror
