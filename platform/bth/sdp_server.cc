/*
 * Answers SDP requests from a given record list, and builds and parses the PC's own query for the
 * service classes of AVDTP services. Respond parses the PDU into a Request, selects records by
 * UUID or handle, and cuts an answer that is too long into parts. Nothing is remembered between
 * calls: a continuation is only an offset and the whole answer is rebuilt for each part, so the
 * parts fit together only while the records stay the same. For a query, ServiceClassRequest and
 * ReadSearchAttributeAnswer alternate until no continuation is left, then ServiceClasses reads the
 * joined bytes.
 */
#include "platform/bth/sdp_server.h"

#include <algorithm>
#include <array>
#include <optional>

namespace platform::bth::sdp {

namespace {

constexpr size_t kPduHeaderSize = 5;  // PDU ID, transaction ID, parameter length
constexpr size_t kMaxContinuationBytes = 16;
constexpr size_t kOurContinuationBytes = 4;  // the offset into the whole answer, big-endian
constexpr size_t kMaxSearchPatternUuids = 12;
constexpr uint16_t kMinAttributeByteCount = 7;
constexpr uint16_t kServiceRecordHandleId = 0x0000;

constexpr uint8_t kTypeUint = 1, kTypeUuid = 3, kTypeSequence = 6, kTypeAlternative = 7;

using Uuid = std::array<uint8_t, 16>;

// The Bluetooth base UUID 00000000-0000-1000-8000-00805F9B34FB with a 16- or 32-bit value.
Uuid FromShort(uint32_t value) {
  // Widening lets short and full forms of one UUID compare equal: 0x110B becomes 00 00 11 0B
  // followed by the twelve fixed bytes.
  Uuid u = {0, 0, 0, 0, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
  u[0] = static_cast<uint8_t>(value >> 24);
  u[1] = static_cast<uint8_t>(value >> 16);
  u[2] = static_cast<uint8_t>(value >> 8);
  u[3] = static_cast<uint8_t>(value);
  return u;
}

// A checked reader over bytes: every read says whether it fit.
class Cursor {
 public:
  Cursor(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  // The position moves only after a check, so it stays within size_ and the subtraction cannot
  // wrap.
  bool have(size_t n) const { return size_ - at_ >= n; }
  size_t left() const { return size_ - at_; }
  const uint8_t* here() const { return data_ + at_; }
  bool u8(uint8_t* v) {
    if (!have(1)) return false;
    *v = data_[at_++];
    return true;
  }
  // Callers pass an n of 1, 2 or 4, which fits the 32-bit result. A failed read changes neither
  // the value nor the position.
  bool be(size_t n, uint32_t* v) {
    if (!have(n)) return false;
    *v = 0;
    for (size_t i = 0; i < n; ++i) *v = *v << 8 | data_[at_++];
    return true;
  }
  bool skip(size_t n) {
    if (!have(n)) return false;
    at_ += n;
    return true;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// A view into the bytes being read, not a copy, so it is valid only as long as they are.
struct Element {
  uint8_t type;
  const uint8_t* start;  // the header
  size_t header;
  size_t size;           // of the data
  const uint8_t* data() const { return start + header; }
  size_t total() const { return header + size; }
};

// Steps over the element's data too, which leaves the cursor at the next sibling; children are
// read through a new Cursor over data(). After a failure the cursor may already be past the
// header, so callers stop instead of trying again.
bool ReadElement(Cursor& c, Element* e) {
  const uint8_t* start = c.here();
  uint8_t d;
  if (!c.u8(&d)) return false;
  e->type = d >> 3;
  e->start = start;
  const uint8_t index = d & 7;
  uint32_t size = 0;
  // Nil has no data, while index 0 means one byte for the other types.
  if (e->type == 0) {
    if (index != 0) return false;
  } else if (index < 5) {
    // Indexes 0 to 4 give the size directly: 0x19 is type 3 with index 1, so two bytes follow.
    // Higher indexes read the size from the next 1, 2 or 4 bytes.
    size = 1u << index;
  } else if (!c.be(size_t{1} << (index - 5), &size)) {
    return false;
  }
  e->header = static_cast<size_t>(c.here() - start);
  e->size = size;
  return c.skip(size);
}

std::optional<Uuid> UuidOf(const Element& e) {
  if (e.type != kTypeUuid) return std::nullopt;
  if (e.size == 16) {
    Uuid u;
    std::copy(e.data(), e.data() + 16, u.begin());
    return u;
  }
  // A header can also announce a UUID of 1 or 8 bytes, for instance, which is no valid UUID
  // length.
  if (e.size != 2 && e.size != 4) return std::nullopt;
  uint32_t v = 0;
  for (size_t i = 0; i < e.size; ++i) v = v << 8 | e.data()[i];
  return FromShort(v);
}

// Every UUID anywhere inside the element.
void CollectUuids(const Element& e, std::vector<Uuid>* out, int depth = 0) {
  if (auto u = UuidOf(e)) out->push_back(*u);
  // A nested sequence costs the sender only a few bytes per level, so the depth limit keeps the
  // recursion from using up the stack. UUIDs found before the limit or before a malformed child
  // are kept.
  if ((e.type != kTypeSequence && e.type != kTypeAlternative) || depth > 16) return;
  Cursor c(e.data(), e.size);
  Element inner;
  while (c.left() > 0 && ReadElement(c, &inner)) CollectUuids(inner, out, depth + 1);
}

struct Attribute {
  uint16_t id;
  std::vector<uint8_t> bytes;  // the ID element and the value element
};

// The record's attributes with its handle as attribute 0x0000 in front.
std::vector<Attribute> Attributes(const local::Record& r) {
  std::vector<Attribute> attributes;
  // 0x09 heads a two-byte unsigned integer, the ID, and 0x0A a four-byte one, the handle.
  attributes.push_back({kServiceRecordHandleId,
                        {0x09, 0x00, 0x00, 0x0A, static_cast<uint8_t>(r.handle >> 24),
                         static_cast<uint8_t>(r.handle >> 16), static_cast<uint8_t>(r.handle >> 8),
                         static_cast<uint8_t>(r.handle)}});
  Cursor outer(r.bytes.data(), r.bytes.size());
  Element seq;
  // A record that cannot be read as a sequence still yields its handle attribute.
  if (!ReadElement(outer, &seq) || seq.type != kTypeSequence) return attributes;
  Cursor c(seq.data(), seq.size);
  for (;;) {
    Element id, value;
    // IDs and values alternate, so after one malformed pair the rest cannot be lined up; the
    // attributes before it are kept.
    if (c.left() == 0 || !ReadElement(c, &id) || !ReadElement(c, &value)) break;
    if (id.type != kTypeUint || id.size != 2) break;
    const uint16_t n = static_cast<uint16_t>(id.data()[0] << 8 | id.data()[1]);
    // A handle inside the registered bytes is ignored in favour of the one added above, so the
    // attribute does not appear twice.
    if (n == kServiceRecordHandleId) continue;
    // Both elements are copied with their headers, which lets AttributeList append them unchanged.
    Attribute a{n, std::vector<uint8_t>(id.start, id.start + id.total())};
    a.bytes.insert(a.bytes.end(), value.start, value.start + value.total());
    attributes.push_back(std::move(a));
  }
  return attributes;
}

// Each UUID of the pattern must occur somewhere in the record, at whatever nesting depth
// CollectUuids reaches; order does not matter.
bool Matches(const local::Record& r, const std::vector<Uuid>& pattern) {
  Cursor c(r.bytes.data(), r.bytes.size());
  Element seq;
  if (!ReadElement(c, &seq)) return false;
  std::vector<Uuid> present;
  CollectUuids(seq, &present);
  for (const Uuid& u : pattern) {
    if (std::find(present.begin(), present.end(), u) == present.end()) return false;
  }
  return true;
}

// Uses the shortest length form that fits: 300 bytes give 0x36 0x01 0x2C.
void PutSequenceHeader(std::vector<uint8_t>& out, size_t size) {
  if (size <= 0xFF) {
    out.push_back(0x35);
    out.push_back(static_cast<uint8_t>(size));
  } else if (size <= 0xFFFF) {
    out.push_back(0x36);
    out.push_back(static_cast<uint8_t>(size >> 8));
    out.push_back(static_cast<uint8_t>(size));
  } else {
    out.push_back(0x37);
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(size >> s));
  }
}

// The attribute list (a sequence) of the IDs asked for.
std::vector<uint8_t> AttributeList(const local::Record& r, const std::vector<std::pair<uint16_t, uint16_t>>& ranges) {
  std::vector<uint8_t> body;
  for (const Attribute& a : Attributes(r)) {
    for (auto [low, high] : ranges) {
      if (a.id >= low && a.id <= high) {
        body.insert(body.end(), a.bytes.begin(), a.bytes.end());
        // An attribute covered by overlapping ranges is added once. The output follows the order
        // of the record, not that of the request.
        break;
      }
    }
  }
  std::vector<uint8_t> out;
  // When no attribute was selected this still writes 0x35 0x00, an empty sequence.
  PutSequenceHeader(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Which fields are filled depends on pdu: pattern for both kinds of search, handle for the
// attribute request, ranges for both requests that return attributes.
struct Request {
  uint8_t pdu;
  uint16_t transaction;
  std::vector<Uuid> pattern;
  uint32_t handle = 0;
  uint16_t max_count = 0;  // records (search) or bytes (attributes)
  std::vector<std::pair<uint16_t, uint16_t>> ranges;
  std::vector<uint8_t> continuation;
};

bool ReadPattern(Cursor& c, std::vector<Uuid>* pattern) {
  Element seq;
  if (!ReadElement(c, &seq) || seq.type != kTypeSequence) return false;
  Cursor inner(seq.data(), seq.size);
  while (inner.left() > 0) {
    Element e;
    if (!ReadElement(inner, &e)) return false;
    auto u = UuidOf(e);
    if (!u) return false;
    pattern->push_back(*u);
  }
  return !pattern->empty() && pattern->size() <= kMaxSearchPatternUuids;
}

bool ReadRanges(Cursor& c, std::vector<std::pair<uint16_t, uint16_t>>* ranges) {
  Element seq;
  if (!ReadElement(c, &seq) || seq.type != kTypeSequence) return false;
  Cursor inner(seq.data(), seq.size);
  while (inner.left() > 0) {
    Element e;
    if (!ReadElement(inner, &e) || e.type != kTypeUint) return false;
    if (e.size == 2) {
      const uint16_t id = static_cast<uint16_t>(e.data()[0] << 8 | e.data()[1]);
      // A single ID is stored as a range of one, so AttributeList handles just one form.
      ranges->push_back({id, id});
    } else if (e.size == 4) {
      // The high half is the first ID and the low half the last, both included: 0x0000FFFF asks
      // for every attribute.
      ranges->push_back({static_cast<uint16_t>(e.data()[0] << 8 | e.data()[1]),
                         static_cast<uint16_t>(e.data()[2] << 8 | e.data()[3])});
    } else {
      return false;
    }
  }
  return !ranges->empty();
}

// The length field has 16 bits, so the parameters must not exceed 65535 bytes.
std::vector<uint8_t> Pdu(uint8_t id, uint16_t transaction, const std::vector<uint8_t>& parameters) {
  std::vector<uint8_t> out = {id, static_cast<uint8_t>(transaction >> 8), static_cast<uint8_t>(transaction),
                              static_cast<uint8_t>(parameters.size() >> 8), static_cast<uint8_t>(parameters.size())};
  out.insert(out.end(), parameters.begin(), parameters.end());
  return out;
}

std::vector<uint8_t> Error(uint16_t transaction, uint16_t code) {
  return Pdu(kErrorResponse, transaction, {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)});
}

// The offset a continuation state names (ours: four bytes), or nullopt.
std::optional<size_t> ContinuationOffset(const std::vector<uint8_t>& state) {
  // No state means the first request for an answer, which starts at offset 0.
  if (state.empty()) return 0;
  if (state.size() != kOurContinuationBytes) return std::nullopt;
  return static_cast<size_t>(state[0]) << 24 | static_cast<size_t>(state[1]) << 16 |
         static_cast<size_t>(state[2]) << 8 | state[3];
}

// A zero length byte tells the client that the answer is complete; otherwise the offset of the
// next part follows.
void PutContinuation(std::vector<uint8_t>& out, size_t next, size_t total) {
  if (next >= total) {
    out.push_back(0);
    return;
  }
  out.push_back(kOurContinuationBytes);
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(next >> s));
}

// A byte answer (attribute lists) cut to fit: `room` bytes of it per response.
std::vector<uint8_t> ByteAnswer(const Request& q, uint8_t pdu, const std::vector<uint8_t>& whole, size_t room) {
  const auto offset = ContinuationOffset(q.continuation);
  // PutContinuation does not give out an offset at the end of the answer, so one that names the
  // end is refused. Offset 0 stays valid even for an empty answer.
  if (!offset || *offset > whole.size() || (*offset == whole.size() && *offset != 0)) {
    return Error(q.transaction, kInvalidContinuationState);
  }
  // With 100 bytes and a room of 48, the parts are 48, 48 and 4 bytes long, and the first two
  // carry the continuation offsets 48 and 96.
  const size_t n = std::min(room, whole.size() - *offset);
  std::vector<uint8_t> p = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  p.insert(p.end(), whole.begin() + static_cast<std::ptrdiff_t>(*offset),
           whole.begin() + static_cast<std::ptrdiff_t>(*offset + n));
  PutContinuation(p, *offset + n, whole.size());
  return Pdu(pdu, q.transaction, p);
}

}  // namespace

// Produces one response PDU for each call, an error response included. Errors carry the request's
// transaction ID once it has been read, and 0 before that.
std::vector<uint8_t> Respond(std::span<const uint8_t> bytes, uint16_t mtu, const std::vector<local::Record>& records) {
  Cursor c(bytes.data(), bytes.size());
  Request q{};
  uint32_t transaction = 0, length = 0;
  if (!c.u8(&q.pdu) || !c.be(2, &transaction)) return Error(0, kInvalidSyntax);
  q.transaction = static_cast<uint16_t>(transaction);
  // The announced length must match the remaining bytes exactly, so both truncated and padded
  // requests stop here.
  if (!c.be(2, &length) || length != c.left()) return Error(q.transaction, kInvalidPduSize);
  bool ok = true;
  uint32_t v = 0;
  switch (q.pdu) {
    case kServiceSearchRequest:
      ok = ReadPattern(c, &q.pattern) && c.be(2, &v);
      q.max_count = static_cast<uint16_t>(v);
      break;
    case kServiceAttributeRequest:
      // The comma expression stores the count in the middle of the chain and yields true, so the
      // ranges are read only once the count has fit.
      ok = c.be(4, &q.handle) && c.be(2, &v) && (q.max_count = static_cast<uint16_t>(v), true) &&
           ReadRanges(c, &q.ranges);
      break;
    case kServiceSearchAttributeRequest:
      ok = ReadPattern(c, &q.pattern) && c.be(2, &v) && (q.max_count = static_cast<uint16_t>(v), true) &&
           ReadRanges(c, &q.ranges);
      break;
    default:
      return Error(q.transaction, kInvalidSyntax);
  }
  uint8_t state_length = 0;
  // The continuation must end the PDU, so leftover bytes are an error too. Testing ok first keeps
  // a failed parse from reading its length at a wrong position.
  if (!ok || !c.u8(&state_length) || state_length > kMaxContinuationBytes || c.left() != state_length) {
    return Error(q.transaction, kInvalidSyntax);
  }
  q.continuation.assign(c.here(), c.here() + state_length);
  // What fits in one response besides the PDU header, the count and the continuation.
  const size_t overhead = kPduHeaderSize + 2 + 1 + kOurContinuationBytes;
  // An MTU of 48 leaves 36 bytes after the overhead of 12; an MTU below the overhead gives 0
  // instead of wrapping.
  const size_t room_by_mtu = mtu > overhead ? mtu - overhead : 0;

  if (q.pdu == kServiceSearchRequest) {
    std::vector<uint32_t> handles;
    for (const auto& r : records) {
      // The client's limit applies to the whole search, not to one response, so the total reported
      // below is the limited number.
      if (Matches(r, q.pattern) && handles.size() < q.max_count) handles.push_back(r.handle);
    }
    const auto offset = ContinuationOffset(q.continuation);
    if (!offset || *offset > handles.size() || (*offset == handles.size() && *offset != 0)) {
      return Error(q.transaction, kInvalidContinuationState);
    }
    // This response has two counts where the overhead allows for one, hence 2 bytes less. An MTU
    // of 48 leaves 34 bytes, or 8 handles of 4 bytes. The minimum of one makes each continued
    // request advance.
    const size_t per_response = std::max<size_t>(1, (room_by_mtu > 2 ? room_by_mtu - 2 : 0) / 4);
    const size_t n = std::min(per_response, handles.size() - *offset);
    std::vector<uint8_t> p = {static_cast<uint8_t>(handles.size() >> 8), static_cast<uint8_t>(handles.size()),
                              static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    for (size_t i = *offset; i < *offset + n; ++i) {
      for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<uint8_t>(handles[i] >> s));
    }
    PutContinuation(p, *offset + n, handles.size());
    return Pdu(kServiceSearchResponse, q.transaction, p);
  }
  // Checked only after the search branch, because there max_count counts records and may be small.
  if (q.max_count < kMinAttributeByteCount) return Error(q.transaction, kInvalidSyntax);
  // At least one byte per part, or a continuation would repeat the same offset forever.
  const size_t room = std::max<size_t>(1, std::min<size_t>(q.max_count, room_by_mtu));
  if (q.pdu == kServiceAttributeRequest) {
    for (const auto& r : records) {
      if (r.handle == q.handle) return ByteAnswer(q, kServiceAttributeResponse, AttributeList(r, q.ranges), room);
    }
    // Only an unknown handle is an error; a known record without the requested attributes is
    // answered with an empty list.
    return Error(q.transaction, kInvalidRecordHandle);
  }
  std::vector<uint8_t> lists;
  for (const auto& r : records) {
    if (!Matches(r, q.pattern)) continue;
    const auto list = AttributeList(r, q.ranges);
    lists.insert(lists.end(), list.begin(), list.end());
  }
  std::vector<uint8_t> whole;
  // Each matching record contributes its own list inside this outer sequence. No match is a normal
  // answer, 0x35 0x00.
  PutSequenceHeader(whole, lists.size());
  whole.insert(whole.end(), lists.begin(), lists.end());
  return ByteAnswer(q, kServiceSearchAttributeResponse, whole, room);
}

// The continuation is empty for the first request; after that it is the one from the last answer,
// passed back unchanged. Its length must fit the single byte written for it.
std::vector<uint8_t> ServiceClassRequest(uint16_t transaction, std::span<const uint8_t> continuation) {
  constexpr uint16_t kMaxBytes = 0x0200;
  std::vector<uint8_t> p = {0x35, 0x03, 0x19, 0x00, 0x19,                        // pattern: AVDTP
                            static_cast<uint8_t>(kMaxBytes >> 8), static_cast<uint8_t>(kMaxBytes),
                            0x35, 0x03, 0x09, 0x00, 0x01,                        // attribute 0x0001
                            static_cast<uint8_t>(continuation.size())};
  p.insert(p.end(), continuation.begin(), continuation.end());
  return Pdu(kServiceSearchAttributeRequest, transaction, p);
}

// Sets ok only when the PDU has been read to its end. The bytes may already be filled when a later
// check fails, so ok must be tested before they are used. A continuation that is not empty means
// there is more to request.
AnswerPart ReadSearchAttributeAnswer(std::span<const uint8_t> pdu, uint16_t transaction) {
  AnswerPart a;
  Cursor c(pdu.data(), pdu.size());
  uint8_t id = 0, state = 0;
  uint32_t t = 0, length = 0, count = 0;
  if (!c.u8(&id) || id != kServiceSearchAttributeResponse || !c.be(2, &t) || t != transaction || !c.be(2, &length) ||
      length != c.left() || !c.be(2, &count) || !c.have(count)) {
    return a;
  }
  a.bytes.assign(c.here(), c.here() + count);
  c.skip(count);
  if (!c.u8(&state) || state > kMaxContinuationBytes || c.left() != state) return a;
  a.continuation.assign(c.here(), c.here() + state);
  a.ok = true;
  return a;
}

// Needs the joined bytes of all parts, since the outer sequence's length covers the whole answer
// and a first part alone would not fit it. Malformed input ends the reading with the classes found
// so far, and duplicates are kept.
std::vector<uint16_t> ServiceClasses(std::span<const uint8_t> attribute_lists) {
  std::vector<uint16_t> classes;
  Cursor c(attribute_lists.data(), attribute_lists.size());
  Element lists;
  if (!ReadElement(c, &lists) || lists.type != kTypeSequence) return classes;
  Cursor records(lists.data(), lists.size);
  Element record;
  while (records.left() > 0 && ReadElement(records, &record) && record.type == kTypeSequence) {
    Cursor pairs(record.data(), record.size);
    Element id, value;
    while (pairs.left() > 0 && ReadElement(pairs, &id) && ReadElement(pairs, &value)) {
      // Only attribute 0x0001 is used. The value has already been read with its ID, so skipping a
      // pair keeps the two in step.
      if (id.type != kTypeUint || id.size != 2 || id.data()[0] != 0 || id.data()[1] != 1) continue;
      std::vector<Uuid> uuids;
      CollectUuids(value, &uuids);
      for (const Uuid& u : uuids) {
        // Only UUIDs built on the base with the upper 16 bits zero have a 16-bit form: 00 00 11 0B
        // plus the base gives 0x110B, and others are left out.
        if (std::equal(u.begin() + 4, u.end(), FromShort(0).begin() + 4) && u[0] == 0 && u[1] == 0) {
          classes.push_back(static_cast<uint16_t>(u[2] << 8 | u[3]));
        }
      }
    }
  }
  return classes;
}

}  // namespace platform::bth::sdp
