// RarOrodeDuror: the AVRCP controller library. Applications (and the audio
// service in its own process) load it to control the media player of a
// connected phone, to hear what the player reports, and to start and stop
// the PC's A2DP sink connection to a phone.
//
// Three result conventions:
//   - the RarOrodeDuror... commands: 0 when the command was carried out, 1 when it failed;
//   - the AvrcpCmd... and A2dpCmd... exports: nonzero when the audio service accepted
//     the control, 0 otherwise;
//   - the registrations: 1 when stored, 0 when refused.
// Callbacks run on the library's or WMI's threads, possibly several at a
// time; a text pointer is valid only during the call.
#pragma once

#include "platform/win32/win32.h"

#if defined(_WIN32) && defined(RARORODEDUROR_BUILD)
#define RARORODEDUROR_API extern "C" __declspec(dllexport)
#elif defined(_WIN32)
#define RARORODEDUROR_API extern "C" __declspec(dllimport)
#else
#define RARORODEDUROR_API extern "C"
#endif

// Kinds of the string callback.
#define AVRCP_STRING_TITLE 0
#define AVRCP_STRING_ARTIST 1
#define AVRCP_STRING_ALBUM 2

// Sink status of RegisterA2dpSinkStatus's callback.
#define A2DP_SINK_CONNECTED 0
#define A2DP_SINK_DISCONNECTED 1

typedef void(CALLBACK* AvrcpCTNotifyStringCallBack)(INT kind, LPCWSTR text);
typedef void(CALLBACK* AvrcpCTNotifyChangedCallBack)(BYTE event_id, DWORD parameter);
typedef void(CALLBACK* AvrcpCTNotSupportV14CallBack)(BYTE event_id);
typedef void(CALLBACK* AvrcpCTPlyingPlayStatusCallBack)(DWORD song_length, DWORD song_position, BYTE status);
typedef void(CALLBACK* AvrcpCTAppSettingCallBack)(BYTE attribute_id, BYTE value_id);
// At most five values; the pointer is valid only during the call.
typedef void(CALLBACK* AvrcpCTAppSettingSupportedValuesCallBack)(BYTE attribute_id, BYTE count, const BYTE* values);
typedef void(CALLBACK* A2dpSinkStatusCallBack)(ULONGLONG address, BYTE status);

// Commands to the phone's player through the outside AVRCP driver (WMI).
RARORODEDUROR_API int WINAPI RarOrodeDurorConnect();
RARORODEDUROR_API int WINAPI RarOrodeDurorDisconnect();
RARORODEDUROR_API int WINAPI RarOrodeDurorPlay();
RARORODEDUROR_API int WINAPI RarOrodeDurorPause();
RARORODEDUROR_API int WINAPI RarOrodeDurorStop();
RARORODEDUROR_API int WINAPI RarOrodeDurorPrevTrack();
RARORODEDUROR_API int WINAPI RarOrodeDurorNextTrack();
RARORODEDUROR_API int WINAPI RarOrodeDurorFastForward();
RARORODEDUROR_API int WINAPI RarOrodeDurorRewind();
RARORODEDUROR_API int WINAPI RarOrodeDurorVolumeChange();
RARORODEDUROR_API int WINAPI RarOrodeDurorSetRepeatMode();
RARORODEDUROR_API int WINAPI RarOrodeDurorSetShuffle();

// The device commands go to, and the parameters of the last three commands
// (the low 8 bits are kept). They send nothing.
RARORODEDUROR_API void WINAPI RarOrodeDurorSetBtAddr(ULONGLONG address);
RARORODEDUROR_API void WINAPI RarOrodeDurorSetVolumeValue(DWORD value);
RARORODEDUROR_API void WINAPI RarOrodeDurorSetValueOfRepeatMode(DWORD value);
RARORODEDUROR_API void WINAPI RarOrodeDurorSetValueOfShuffleMode(DWORD value);

// Ends the process's use of the library's commands (the audio service calls
// it when it stops); later commands fail. Result 0.
RARORODEDUROR_API int WINAPI RarOrodeDurorAvrcpServiceStop();

// The same commands carried out by the audio service in its own process.
RARORODEDUROR_API int WINAPI AvrcpCmdConnect();
RARORODEDUROR_API int WINAPI AvrcpCmdDisconnect();
RARORODEDUROR_API int WINAPI AvrcpCmdPlay();
RARORODEDUROR_API int WINAPI AvrcpCmdPause();
RARORODEDUROR_API int WINAPI AvrcpCmdNext();
RARORODEDUROR_API int WINAPI AvrcpCmdPrev();

// The player's reports. InitWmiReportEvt: 0 when the listener started, 1
// otherwise; ExitWmiReportEvt: 0, after the listener has ended its
// subscriptions (the library's commands end with it, as with
// RarOrodeDurorAvrcpServiceStop).
RARORODEDUROR_API int WINAPI InitWmiReportEvt();
RARORODEDUROR_API int WINAPI ExitWmiReportEvt();
// A registration with a null callback or address 0 stores nothing (0);
// otherwise it stores the callback and makes address the commands' device (1).
RARORODEDUROR_API int WINAPI RegistAvrcpCTNotifyStringCallBack(AvrcpCTNotifyStringCallBack callback, ULONGLONG address);
RARORODEDUROR_API int WINAPI RegistAvrcpCTNotifyChangedCallBack(AvrcpCTNotifyChangedCallBack callback,
                                                                ULONGLONG address);
RARORODEDUROR_API int WINAPI RegistAvrcpCTNotSupportV14CallBack(AvrcpCTNotSupportV14CallBack callback,
                                                                ULONGLONG address);
RARORODEDUROR_API int WINAPI RegistAvrcpCTPlyingPlayStatusCallBack(AvrcpCTPlyingPlayStatusCallBack callback,
                                                                   ULONGLONG address);
RARORODEDUROR_API int WINAPI RegistAvrcpCTAppSettingCallBack(AvrcpCTAppSettingCallBack callback, ULONGLONG address);
RARORODEDUROR_API int WINAPI RegistAvrcpCTAppSettingSupportedValuesCallBack(
    AvrcpCTAppSettingSupportedValuesCallBack callback, ULONGLONG address);
// Result 1.
RARORODEDUROR_API int WINAPI unRegistAvrcpCTNotifyStringCallBack();
RARORODEDUROR_API int WINAPI unRegistAvrcpCTNotifyChangedCallBack();
RARORODEDUROR_API int WINAPI unRegistAvrcpCTPlyingPlayStatusCallBack();

// The PC's sink connection to a phone, through the audio service; blocks up
// to 10 s while the service takes the command.
RARORODEDUROR_API int WINAPI A2dpCmdSinkConnect(ULONGLONG address);
RARORODEDUROR_API int WINAPI A2dpCmdSinkDisconnect(ULONGLONG address);
// Sink connections coming and going; register once per process. 0 for a
// null callback, 1 otherwise.
RARORODEDUROR_API int WINAPI RegisterA2dpSinkStatus(A2dpSinkStatusCallBack callback);
// Result 1; status messages are then read and dropped.
RARORODEDUROR_API int WINAPI UnRegisterA2dpSinkStatus();
