// The service's side of the AVRCP library: the control codes the library
// sends through the service manager, carried out in the service's own
// process (the library's commands, the wake-up of the command pipe reader,
// the sink connect and disconnect of the last commanded address).
#include "avrcpctrl/RarOrodeDuror.h"
#include "include/cvn_avrcp_bridge.h"
#include "service/service.h"

// The address of the last sink command message whose address was valid;
// written by CommandPipeReader, read on the dispatcher thread.
CVN_PROCESS_WIDE(LONG64 volatile, CommandAddress);

void ControlDispatch(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: RarOrodeDurorAvrcpServiceStop(); break;
    case AVRCP_CONTROL_CONNECT: RarOrodeDurorConnect(); break;
    case AVRCP_CONTROL_DISCONNECT: RarOrodeDurorDisconnect(); break;
    case AVRCP_CONTROL_PLAY: RarOrodeDurorPlay(); break;
    case AVRCP_CONTROL_PAUSE: RarOrodeDurorPause(); break;
    case AVRCP_CONTROL_NEXT: RarOrodeDurorNextTrack(); break;
    case AVRCP_CONTROL_PREV: RarOrodeDurorPrevTrack(); break;
    case SINK_CONTROL_READ_COMMAND: SetEvent(CommandEvent); break;
    case SINK_CONTROL_CONNECT:
    case SINK_CONTROL_DISCONNECT: {
      const ULONGLONG address = static_cast<ULONGLONG>(InterlockedCompareExchange64(&CommandAddress, 0, 0));
      SvcTrace(TRACE_LEVEL_INFORMATION, TRACE_SERVICE, L"sink %ls %012llX",
               control == SINK_CONTROL_CONNECT ? L"connect" : L"disconnect", address);
      if (control == SINK_CONTROL_CONNECT) {
        SwitchToSinkRole(address);
      } else {
        DisconnectLinkAsync(address, kSinkRole);
      }
      break;
    }
    default: return;
  }
  SvcTrace(TRACE_LEVEL_VERBOSE, TRACE_SERVICE, L"control %lu", static_cast<unsigned long>(control));
}
