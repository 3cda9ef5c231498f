// What RarOrodeDuror and CvnBtAudioServ share: the service's name and the
// user-defined control codes the library sends it, the sink command and
// status pipes with their wake-up events, and the two messages the pipes
// carry (one message per pipe connection, little-endian, no padding).
#pragma once

#include <cstddef>
#include <cstdint>

#define CVN_AUDIO_SERVICE_NAME L"CvnBtAudioServ"

// User-defined service controls (the SCM's range 128 to 255).
constexpr uint32_t AVRCP_CONTROL_CONNECT = 130;
constexpr uint32_t AVRCP_CONTROL_DISCONNECT = 131;
constexpr uint32_t AVRCP_CONTROL_PLAY = 132;
constexpr uint32_t AVRCP_CONTROL_PAUSE = 133;
constexpr uint32_t AVRCP_CONTROL_NEXT = 135;
constexpr uint32_t AVRCP_CONTROL_PREV = 136;
constexpr uint32_t SINK_CONTROL_READ_COMMAND = 143;  // wakes the service's command pipe reader
constexpr uint32_t SINK_CONTROL_CONNECT = 144;       // to the address of the last command message
constexpr uint32_t SINK_CONTROL_DISCONNECT = 145;

// The library is the command pipe's server, the service the status pipe's.
#define SINK_COMMAND_PIPE_NAME L"\\\\.\\pipe\\BTAvrcpPipe1"
#define SINK_STATUS_PIPE_NAME L"\\\\.\\pipe\\BTAvrcpPipe2"
// Created by the service, set by the library once its command pipe exists.
#define SINK_COMMAND_EVENT_NAME L"Global\\{67BDE5D7-ffff-49f5-9096-C255AB791B75}"
// Created by the library, set by the service once its status pipe exists.
#define SINK_STATUS_EVENT_NAME L"Global\\{C88DB567-D004-4CB6-B96F-41EADB3F62FA}"

// Both pipes: 1024-octet buffers each way, one instance.
constexpr uint32_t SINK_PIPE_BUFFER_SIZE = 1024;

// Sink command message, library to service:
//   0     flags: bit 0 set when the address is valid (the library always sets it)
//   1..8  the remote's Bluetooth address, little-endian (48 bits in the low six octets)
//   9..11 zero
constexpr size_t SINK_COMMAND_MESSAGE_SIZE = 12;
constexpr uint8_t SINK_COMMAND_ADDRESS_VALID = 0x01;

// Sink status message, service to library:
//   0..7  the remote's Bluetooth address, little-endian
//   8     status: SINK_STATUS_CONNECTED or SINK_STATUS_DISCONNECTED
constexpr size_t SINK_STATUS_MESSAGE_SIZE = 9;
constexpr uint8_t SINK_STATUS_CONNECTED = 0;     // the device's sink interface arrived
constexpr uint8_t SINK_STATUS_DISCONNECTED = 1;  // it was removed

inline void SinkPutAddress(uint8_t* out, uint64_t address) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(address >> (8 * i));
}

inline uint64_t SinkGetAddress(const uint8_t* in) {
  uint64_t address = 0;
  for (int i = 0; i < 8; ++i) address |= static_cast<uint64_t>(in[i]) << (8 * i);
  return address;
}

inline void BuildSinkCommandMessage(uint64_t address, uint8_t (&out)[SINK_COMMAND_MESSAGE_SIZE]) {
  out[0] = SINK_COMMAND_ADDRESS_VALID;
  SinkPutAddress(out + 1, address);
  out[9] = out[10] = out[11] = 0;
}

inline void BuildSinkStatusMessage(uint64_t address, uint8_t status, uint8_t (&out)[SINK_STATUS_MESSAGE_SIZE]) {
  SinkPutAddress(out, address);
  out[8] = status;
}
