/*
 * Builds SDP search requests and reads the responses in two stages. ReadAnswer checks the framing
 * of one PDU and splits it into attribute bytes and continuation state, which
 * SearchAttributeRequest accepts as it stands for the next request. FindService then walks the
 * nested data elements of the attribute lists; it needs them whole, because an element that runs
 * past the end is not read. Every level is read with Next, which moves a span forward one element
 * at a time.
 */
#include "sim/sdp/sdp_lookup.h"

namespace sim::sdp {

namespace {

constexpr uint8_t kSearchAttributeRequest = 0x06;
constexpr uint8_t kSearchAttributeResponse = 0x07;
constexpr uint16_t kL2capUuid = 0x0100;
constexpr uint16_t kAvdtpUuid = 0x0019;

// One data element as read: its type, and where its data lies.
struct Item {
  uint8_t type = 0;
  std::span<const uint8_t> data;
};

// Reads the element at the front of `bytes`, advancing past it.
bool Next(std::span<const uint8_t>& bytes, Item* item) {
  if (bytes.empty()) return false;
  const uint8_t d = bytes[0];
  item->type = d >> 3;
  size_t header = 1, size = 0;
  const uint8_t index = d & 7;
  // Type 0 carries no data, while index 0 would otherwise mean one byte.
  if (item->type == 0) {
    size = 0;
  } else if (index < 5) {
    size = size_t{1} << index;
  } else {
    const size_t n = size_t{1} << (index - 5);
    if (bytes.size() < 1 + n) return false;
    for (size_t i = 0; i < n; ++i) size = size << 8 | bytes[1 + i];
    header += n;
  }
  // Subtracting cannot wrap, as the header is known to fit, whereas adding a 32-bit length to the
  // header could overflow a 32-bit size_t.
  if (bytes.size() - header < size) return false;
  item->data = bytes.subspan(header, size);
  bytes = bytes.subspan(header + size);
  return true;
}

// Big-endian, from at most the first four bytes; empty data gives 0.
uint32_t Number(const Item& item) {
  uint32_t v = 0;
  for (size_t i = 0; i < item.data.size() && i < 4; ++i) v = v << 8 | item.data[i];
  return v;
}

// A 16-bit UUID, or the 16-bit part of a base UUID (0 otherwise).
uint16_t Short(const Item& item) {
  if (item.type != 3) return 0;
  if (item.data.size() == 2 || item.data.size() == 4) return static_cast<uint16_t>(Number(item));
  // A UUID starting 00 00 11 0B gives 0x110B.
  if (item.data.size() == 16) return static_cast<uint16_t>(item.data[2] << 8 | item.data[3]);
  return 0;
}

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// The protocol descriptor list: PSM of L2CAP, version of AVDTP.
void ReadProtocols(Item list, Service* s) {
  auto rest = list.data;
  Item protocol;
  while (Next(rest, &protocol)) {
    auto fields = protocol.data;
    Item uuid, parameter;
    // Skipping is enough here, since Next has already moved past the whole protocol element.
    if (protocol.type != 6 || !Next(fields, &uuid)) continue;
    const bool has_parameter = Next(fields, &parameter) && parameter.type == 1;
    // For example 19 01 00 09 00 19 is the L2CAP UUID followed by a 16-bit parameter, giving PSM
    // 0x0019.
    if (Short(uuid) == kL2capUuid && has_parameter) s->psm = static_cast<uint16_t>(Number(parameter));
    if (Short(uuid) == kAvdtpUuid && has_parameter) s->avdtp_version = static_cast<uint16_t>(Number(parameter));
  }
}

}  // namespace

std::vector<uint8_t> SearchAttributeRequest(uint16_t transaction, uint16_t service_class, uint16_t max_bytes,
                                            std::span<const uint8_t> continuation) {
  std::vector<uint8_t> p = {0x35, 0x03, 0x19};  // the pattern: one 16-bit UUID
  Put16(p, service_class);
  Put16(p, max_bytes);
  p.insert(p.end(), {0x35, 0x05, 0x0A, 0x00, 0x00, 0xFF, 0xFF});  // every attribute
  // The length byte is written even for an empty continuation, as 0.
  p.push_back(static_cast<uint8_t>(continuation.size()));
  p.insert(p.end(), continuation.begin(), continuation.end());
  std::vector<uint8_t> pdu = {kSearchAttributeRequest};
  Put16(pdu, transaction);
  // The length counts only the parameters, which is why they are built first: with no continuation
  // they take 15 bytes and the PDU 20.
  Put16(pdu, static_cast<uint16_t>(p.size()));
  pdu.insert(pdu.end(), p.begin(), p.end());
  return pdu;
}

Answer ReadAnswer(std::span<const uint8_t> pdu, uint16_t transaction) {
  Answer a;
  if (pdu.size() < 7 || pdu[0] != kSearchAttributeResponse) return a;
  if ((pdu[1] << 8 | pdu[2]) != transaction) return a;
  const size_t length = static_cast<size_t>(pdu[3] << 8 | pdu[4]);
  if (length != pdu.size() - 5) return a;
  const size_t count = static_cast<size_t>(pdu[5] << 8 | pdu[6]);
  // The extra 1 is the continuation's length byte, which must be present before it is read. In a
  // 12-byte PDU with a count of 4 it lies at index 11 and must be 0.
  if (7 + count + 1 > pdu.size()) return a;
  const size_t state = pdu[7 + count];
  if (7 + count + 1 + state != pdu.size()) return a;
  a.bytes.assign(pdu.begin() + 7, pdu.begin() + 7 + static_cast<std::ptrdiff_t>(count));
  a.continuation.assign(pdu.begin() + 8 + static_cast<std::ptrdiff_t>(count), pdu.end());
  // Set only after every length has matched exactly.
  a.ok = true;
  return a;
}

std::optional<Service> FindService(std::span<const uint8_t> attribute_lists, uint16_t service_class) {
  Item lists;
  auto all = attribute_lists;
  if (!Next(all, &lists) || lists.type != 6) return std::nullopt;
  auto records = lists.data;
  Item record;
  while (Next(records, &record)) {
    if (record.type != 6) continue;
    Service s;
    bool of_class = false;
    auto pairs = record.data;
    Item id, value;
    // Attributes alternate ID and value; a broken element ends the record but keeps what was read
    // before it.
    while (Next(pairs, &id) && Next(pairs, &value)) {
      switch (Number(id)) {
        case 0x0000: s.record_handle = Number(value); break;
        case 0x0001: {
          auto classes = value.data;
          Item c;
          while (Next(classes, &c)) of_class = of_class || Short(c) == service_class;
          break;
        }
        case 0x0004: ReadProtocols(value, &s); break;
        case 0x0009: {
          auto profiles = value.data;
          Item profile;
          // Only the first profile in the list counts.
          if (Next(profiles, &profile)) {
            auto fields = profile.data;
            Item uuid, version;
            if (Next(fields, &uuid) && Next(fields, &version)) s.profile_version = static_cast<uint16_t>(Number(version));
          }
          break;
        }
        case 0x0100:
          if (value.type == 4) {
            s.name.assign(value.data.begin(), value.data.end());
            while (!s.name.empty() && s.name.back() == 0) s.name.pop_back();
          }
          break;
        default: break;
      }
    }
    // Decided after the whole record, so the order of attributes does not matter. The first record
    // that has the class and a nonzero PSM wins; others are passed over.
    if (of_class && s.psm != 0) return s;
  }
  return std::nullopt;
}

}  // namespace sim::sdp
