// Octet streams of any shape on the sink pipes, into the two readers: the
// service's command pipe reader (a program serves the command pipe in the
// library's place) and the library's status thread in an application (a
// program serves the status pipe in the service's place). The stream comes
// in pieces, with time between them, and ends where the input says.
//
// Checks: the service takes an address only from a whole command message
// whose flag bit is set (a code 144 afterwards connects the address it
// kept), and the service keeps running; the application's callback comes
// once for a whole status message, with its address and status, and never
// for fewer octets.
//
// Input: mode (1 octet: bit 0 the status pipe, else the command pipe),
// then pieces as [length][octets]; length 0 lets 1 ms pass.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "include/cvn_avrcp_bridge.h"
#include "platform/bth/local_services.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/device_interfaces.h"
#include "platform/kernel/device_nodes.h"
#include "platform/kernel/registry_store.h"
#include "platform/kernel/trace_text.h"
#include "platform/win32/win32.h"
#include "sim/apps/player_app.h"
#include "sim/helper_library/vavorurevo.h"
#include "sim/package/package.h"
#include "sim/pc/usb_radio.h"

namespace {

using platform::win32::Token;

struct Piece {
  std::vector<uint8_t> octets;  // empty: 1 ms passes
};

std::vector<Piece> Pieces(const uint8_t* data, size_t size) {
  std::vector<Piece> pieces;
  size_t at = 0;
  while (at < size && pieces.size() < 64) {
    const size_t n = data[at++];
    Piece p;
    for (size_t i = 0; i < n && at < size; ++i) p.octets.push_back(data[at++]);
    pieces.push_back(std::move(p));
  }
  return pieces;
}

void WritePieces(HANDLE pipe, OVERLAPPED* o, const std::vector<Piece>& pieces) {
  for (const Piece& p : pieces) {
    if (p.octets.empty()) {
      Sleep(1);
      continue;
    }
    DWORD written = 0;
    if (!WriteFile(pipe, p.octets.data(), static_cast<DWORD>(p.octets.size()), &written, o) &&
        GetLastError() == ERROR_IO_PENDING) {
      GetOverlappedResult(pipe, o, &written, TRUE);
    }
  }
}

// Serves one pipe as the given side does: creates it, wakes the reader by its
// event, waits for it, writes the pieces and closes.
void Serve(LPCWSTR pipe_name, LPCWSTR event_name, LPCWSTR sddl, DWORD wait_ms, const std::vector<Piece>& pieces) {
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, FALSE};
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (sddl && ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr)) {
    sa.lpSecurityDescriptor = sd;
  }
  HANDLE pipe = CreateNamedPipeW(pipe_name, PIPE_ACCESS_DUPLEX | WRITE_DAC | FILE_FLAG_OVERLAPPED, 0, 1, 1024, 1024, 0,
                                 sd ? &sa : nullptr);
  if (sd) LocalFree(sd);
  if (pipe == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "pipe not created: %lu\n", static_cast<unsigned long>(GetLastError()));
    std::abort();
  }
  OVERLAPPED o{};
  o.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ConnectNamedPipe(pipe, &o);
  HANDLE wake = OpenEventW(EVENT_MODIFY_STATE, FALSE, event_name);
  if (wake == nullptr) std::abort();
  SetEvent(wake);
  CloseHandle(wake);
  if (WaitForSingleObject(o.hEvent, wait_ms) != WAIT_OBJECT_0) {
    std::fprintf(stderr, "the reader did not open the pipe\n");
    std::abort();
  }
  WritePieces(pipe, &o, pieces);
  CloseHandle(pipe);
  CloseHandle(o.hEvent);
}

struct World {
  std::unique_ptr<sim::UsbRadio> radio;
  std::unique_ptr<sim::apps::PlayerApp> app;
  uint64_t command_address = 0;  // what the service must have kept

  World() {
    platform::reset_clock(platform::ClockMode::Virtual);
    platform::registry::reset();
    platform::devif::reset();
    platform::devnode::reset();
    platform::bth::local::reset();
    platform::win32::reset_processes();
    platform::win32::scm::reset();
    platform::win32::cm::set_list_delay_ms(0);
    sim::vavorurevo::install();
    sim::package::install_files();
    sim::UsbRadio::Identity id;
    id.lower_filters = std::vector<std::u16string>{u"CvnBtFilter"};
    id.instance = u"5&2C3E7F1&0&2";
    radio = std::make_unique<sim::UsbRadio>(id);
    radio->plug();
    const auto r =
        platform::win32::run_program(sim::package::kServicePath, {L"install"}, Token::User(L"admin", true));
    const bool running = r.exit_code == 0 && platform::run_until(
                                                  [] {
                                                    auto s = platform::win32::scm::status(sim::package::kServiceName);
                                                    return s && s->dwCurrentState == SERVICE_RUNNING;
                                                  },
                                                  platform::seconds(60));
    if (!running) {
      std::fprintf(stderr, "the service did not start\n");
      std::abort();
    }
    platform::run_until_idle();
    app = std::make_unique<sim::apps::PlayerApp>(Token::User(L"alice"));
    if (app->call("RegisterA2dpSinkStatus") != 1) std::abort();
  }
};

World& TheWorld() {
  static World* w = new World;
  return *w;
}

std::string Hex(uint64_t address) {
  char text[24];
  std::snprintf(text, sizeof(text), "%012llX", static_cast<unsigned long long>(address));
  return text;
}

std::string Colons(uint64_t a) {
  char text[24];
  std::snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", static_cast<unsigned>((a >> 40) & 0xFF),
                static_cast<unsigned>((a >> 32) & 0xFF), static_cast<unsigned>((a >> 24) & 0xFF),
                static_cast<unsigned>((a >> 16) & 0xFF), static_cast<unsigned>((a >> 8) & 0xFF),
                static_cast<unsigned>(a & 0xFF));
  return text;
}

std::vector<uint8_t> Stream(const std::vector<Piece>& pieces) {
  std::vector<uint8_t> all;
  for (const Piece& p : pieces) all.insert(all.end(), p.octets.begin(), p.octets.end());
  return all;
}

void CommandPipe(World& w, const std::vector<Piece>& pieces) {
  platform::trace::UserModeCapture trace;
  platform::win32::run_as(Token::User(L"alice"), [&] {
    Serve(SINK_COMMAND_PIPE_NAME, SINK_COMMAND_EVENT_NAME, nullptr, 10000, pieces);
    return 0;
  });
  platform::run_until_idle();
  const auto all = Stream(pieces);
  if (all.size() >= SINK_COMMAND_MESSAGE_SIZE && (all[0] & SINK_COMMAND_ADDRESS_VALID)) {
    w.command_address = SinkGetAddress(all.data() + 1);
  }
  platform::win32::run_as(Token::User(L"admin", true), [] {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = OpenServiceW(manager, CVN_AUDIO_SERVICE_NAME, SERVICE_USER_DEFINED_CONTROL);
    SERVICE_STATUS status{};
    if (!ControlService(service, SINK_CONTROL_CONNECT, &status)) {
      std::fprintf(stderr, "the service refused code 144: %lu\n", static_cast<unsigned long>(GetLastError()));
      std::abort();
    }
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return 0;
  });
  platform::run_until_idle();
  const std::string want = "sink connect " + Hex(w.command_address);
  if (trace.count(want) != 1) {
    std::fprintf(stderr, "expected \"%s\" once; the service traced:\n", want.c_str());
    for (const auto& m : trace.messages()) std::fprintf(stderr, "  %s\n", m.text.c_str());
    std::abort();
  }
}

void StatusPipe(World& w, const std::vector<Piece>& pieces) {
  const size_t before = w.app->callback_count();
  platform::win32::run_as(Token::LocalSystem(), [&] {
    Serve(SINK_STATUS_PIPE_NAME, SINK_STATUS_EVENT_NAME, L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;AU)", 1000, pieces);
    return 0;
  });
  platform::run_until_idle();
  const auto all = Stream(pieces);
  const auto callbacks = w.app->callbacks();
  const size_t expected = all.size() >= SINK_STATUS_MESSAGE_SIZE ? 1 : 0;
  if (callbacks.size() != before + expected) {
    std::fprintf(stderr, "%zu callbacks for %zu octets\n", callbacks.size() - before, all.size());
    std::abort();
  }
  if (expected) {
    const uint8_t s = all[8];
    const std::string status = s == 0 ? "connected" : s == 1 ? "disconnected" : "status " + std::to_string(s);
    const std::string want = "sink-status " + Colons(SinkGetAddress(all.data())) + " " + status;
    if (callbacks.back().text != want) {
      std::fprintf(stderr, "callback \"%s\", expected \"%s\"\n", callbacks.back().text.c_str(), want.c_str());
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  World& w = TheWorld();
  const auto pieces = Pieces(data + 1, size - 1);
  if (data[0] & 1) {
    StatusPipe(w, pieces);
  } else {
    CommandPipe(w, pieces);
  }
  auto s = platform::win32::scm::status(sim::package::kServiceName);
  if (!s || s->dwCurrentState != SERVICE_RUNNING) {
    std::fprintf(stderr, "the service stopped\n");
    std::abort();
  }
  if (platform::win32::pipes::instance_count() != 0) {
    std::fprintf(stderr, "a pipe instance was left\n");
    std::abort();
  }
  return 0;
}
