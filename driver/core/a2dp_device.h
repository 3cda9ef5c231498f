// The per-device-node context of the driver, behind the audio framework's
// part of the device extension.
#pragma once

#include "driver/transport/cvn_workitem.h"
#include "platform/bth/bthddi.h"
#include "platform/kernel/io.h"

struct A2dpContext;

// What the audio framework keeps for itself at the start of the extension.
constexpr ULONG PORT_CLASS_DEVICE_EXTENSION_SIZE = 512;

enum A2dpDeviceState : ULONG {
  DeviceAdded = 0,
  DeviceStarted = 1,
  DeviceSurpriseRemoved = 2,
  DeviceRemoved = 3,
};

constexpr UCHAR A2DP_ROLE_SOURCE = 0;  // the remote offers Audio Sink; the PC streams to it
constexpr UCHAR A2DP_ROLE_SINK = 1;    // the remote offers Audio Source; the PC plays what it receives

struct A2dpDeviceContext {
  PDEVICE_OBJECT Fdo;
  PDEVICE_OBJECT Pdo;              // target of all BRB requests
  BTH_DEVICE_INFO DeviceInfo;
  ULONG DeviceState;               // A2dpDeviceState
  UCHAR A2dpRole;
  ::A2dpContext* A2dpContext;
  PVOID Adapter;                   // source role: the audio adapter object
  PVOID JackDescription;
  CvnWorkItemSlot WorkThread;      // the thread, behind its rundown protection
  PIRP PendingConnectIrp;
  PIRP PendingDisconnectIrp;
  PKTIMER ConnectTimer;
  PKDPC ConnectDpc;
  ULONG WatchdogStage;
  UNICODE_STRING ConnectionLink;
  UNICODE_STRING StatusLink;
  PIO_REMOVE_LOCK RemoveLock;      // held around each BRB submission
  BOOLEAN Edr;                     // the remote supports EDR ACL 2 or 3 Mb/s
};

inline A2dpDeviceContext* A2dpGetDeviceContext(PDEVICE_OBJECT device) {
  return reinterpret_cast<A2dpDeviceContext*>(static_cast<char*>(device->DeviceExtension) +
                                              PORT_CLASS_DEVICE_EXTENSION_SIZE);
}

constexpr ULONG A2DP_DEVICE_EXTENSION_SIZE = PORT_CLASS_DEVICE_EXTENSION_SIZE + sizeof(A2dpDeviceContext);
