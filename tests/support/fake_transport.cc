/*
 * Provides a BthSend that copies each accepted packet into a list shared by the whole process, so
 * a test calls reset() to start clean.
 */
#include "tests/support/fake_transport.h"

#include "platform/kernel/status.h"

namespace fake_transport {
namespace {
std::vector<Sent> g_sent;
unsigned g_refuse_in = 0;
}  // namespace

std::vector<Sent>& sent() { return g_sent; }

void refuse_nth(unsigned n) { g_refuse_in = n; }

void reset() {
  g_sent.clear();
  g_refuse_in = 0;
}

}  // namespace fake_transport

NTSTATUS BthSend(PDEVICE_OBJECT, BthConnection* connection, const void* data, ULONG length, BOOLEAN synchronous) {
  using namespace fake_transport;
  if (connection == nullptr || connection->ChannelHandle == nullptr || length > connection->OutMtu) {
    return STATUS_INVALID_PARAMETER;
  }
  // Only sends that pass the checks above are counted: after refuse_nth(2) the first is recorded,
  // the second refused and later ones pass.
  if (g_refuse_in != 0 && --g_refuse_in == 0) return STATUS_INSUFFICIENT_RESOURCES;
  const auto* bytes = static_cast<const UCHAR*>(data);
  g_sent.push_back({connection, std::vector<UCHAR>(bytes, bytes + length), synchronous != 0});
  return synchronous ? STATUS_SUCCESS : STATUS_PENDING;
}
