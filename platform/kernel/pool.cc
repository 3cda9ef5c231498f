/*
 * Backs the kernel pool calls with malloc, placing a header before each block that records its
 * size, tag and state marker. Allocating and freeing keep a count of live blocks per tag, from
 * which leaks can be reported. Ordinary allocations also pass a fault check armed by fail_nth or
 * fail_tag, while allocate_reserved skips both the check and the attempt count. One lock guards
 * the counts, faults and failure records; the describer is atomic and is called without it.
 */
#include "platform/kernel/pool.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

#include "platform/kernel/spin_lock.h"

namespace {

constexpr uint64_t kBlockMagic = 0x4C4F4F50434C5650ull;  // live block
constexpr uint64_t kFreedMagic = 0x4445455246435650ull;  // freed block

// Hidden header before every pool block; 32 bytes keeps 16-byte alignment.
struct BlockHeader {
  uint64_t magic;
  SIZE_T size;
  ULONG tag;
  ULONG pool_type;
  uint64_t reserved;
};
static_assert(sizeof(BlockHeader) == 32);

struct PoolState {
  platform::detail::SpinLock lock;
  std::map<ULONG, size_t> live_by_tag;
  std::atomic<platform::pool::LiveDescriber> describer{nullptr};
  unsigned long long attempts = 0;
  unsigned long long fail_at = 0;  // attempt number that fails, 0 = none
  bool tag_fault = false;
  ULONG fail_tag = 0;
  platform::pool::InjectedFailures injected;
};

PoolState& State() {
  static PoolState* state = new PoolState;  // never destroyed: used until exit
  return *state;
}

// Reads the tag from its lowest byte up, so 0x64636261 prints as "abcd"; bytes outside printable
// ASCII become '?'.
std::string TagText(ULONG tag) {
  char text[5];
  for (int i = 0; i < 4; ++i) {
    char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
    text[i] = (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  text[4] = 0;
  return text;
}

[[noreturn]] void PoolBugCheck(const char* what, ULONG tag) {
  std::fprintf(stderr, "pool: %s (tag %s)\n", what, TagText(tag).c_str());
  std::abort();
}

}  // namespace

namespace {

PVOID Allocate(POOL_TYPE pool_type, SIZE_T size, ULONG tag, bool reserved) {
  PoolState& s = State();
  // A size of 0 is raised to 1 byte, so the pointer returned past the header still lies inside the
  // allocation.
  auto* header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + (size ? size : 1)));
  {
    std::lock_guard guard(s.lock);
    if (!reserved) {
      ++s.attempts;
      const bool nth = s.fail_at != 0 && s.attempts == s.fail_at;
      // The counted failure disarms itself once it hits; a tag fault stays armed until
      // clear_faults.
      if (nth) s.fail_at = 0;
      if (nth || (s.tag_fault && s.fail_tag == tag)) {
        // The count adds up, while the other fields describe only the latest injected failure.
        s.injected = {s.injected.count + 1, s.attempts, tag, size};
        std::free(header);
        header = nullptr;
      }
    }
    // Reached for an injected failure and for a failed malloc alike, before the live count is
    // touched.
    if (header == nullptr) return nullptr;
    // A tag's count stays in the table at 0: the next block of the tag needs no new node.
    ++s.live_by_tag[tag];
  }
  header->magic = kBlockMagic;
  header->size = size;
  header->tag = tag;
  header->pool_type = pool_type;
  header->reserved = 0;
  return header + 1;
}

}  // namespace

PVOID ExAllocatePoolWithTag(POOL_TYPE pool_type, SIZE_T size, ULONG tag) {
  return Allocate(pool_type, size, tag, false);
}

PVOID ExAllocatePoolZero(POOL_TYPE pool_type, SIZE_T size, ULONG tag) {
  PVOID block = ExAllocatePoolWithTag(pool_type, size, tag);
  if (block != nullptr) std::memset(block, 0, size);
  return block;
}

static void FreeBlock(PVOID block, bool check_tag, ULONG tag) {
  if (block == nullptr) PoolBugCheck("free of a null block", tag);
  BlockHeader* header = static_cast<BlockHeader*>(block) - 1;
  if (header->magic == kFreedMagic) PoolBugCheck("double free", header->tag);
  if (header->magic != kBlockMagic) PoolBugCheck("free of a block not from the pool", tag);
  if (check_tag && header->tag != tag) PoolBugCheck("free with the wrong tag", tag);
  PoolState& s = State();
  {
    std::lock_guard guard(s.lock);
    // Uses the header's tag, not the argument, because ExFreePool passes 0 and skips the tag
    // check.
    auto it = s.live_by_tag.find(header->tag);
    if (it != s.live_by_tag.end() && it->second > 0) --it->second;
  }
  header->magic = kFreedMagic;
  std::free(header);
}

void ExFreePoolWithTag(PVOID block, ULONG tag) { FreeBlock(block, true, tag); }

void ExFreePool(PVOID block) { FreeBlock(block, false, 0); }

namespace platform::pool {

PVOID allocate_reserved(POOL_TYPE pool_type, SIZE_T size, ULONG tag) {
  PVOID block = Allocate(pool_type, size, tag, true);
  if (block != nullptr) std::memset(block, 0, size);
  return block;
}

size_t live_blocks(ULONG tag) {
  PoolState& s = State();
  std::lock_guard guard(s.lock);
  auto it = s.live_by_tag.find(tag);
  return it == s.live_by_tag.end() ? 0 : it->second;
}

size_t live_blocks_total() {
  PoolState& s = State();
  std::lock_guard guard(s.lock);
  size_t total = 0;
  for (const auto& [tag, count] : s.live_by_tag) total += count;
  return total;
}

void set_live_describer(LiveDescriber describer) { State().describer.store(describer); }

std::string describe_live() {
  std::string text;
  {
    PoolState& s = State();
    std::lock_guard guard(s.lock);
    for (const auto& [tag, count] : s.live_by_tag) {
      if (count > 0) text += TagText(tag) + ": " + std::to_string(count) + " live\n";
    }
  }
  // Called after the lock is released, so the describer may itself ask for pool counts.
  if (LiveDescriber describer = State().describer.load()) text += describer();
  return text;
}

void fail_nth(unsigned n) {
  PoolState& s = State();
  std::lock_guard guard(s.lock);
  // Stored as an absolute attempt number: after 5 attempts, n = 1 gives 6, the very next one. Zero
  // disarms it.
  s.fail_at = n == 0 ? 0 : s.attempts + n;
}

void fail_tag(ULONG tag) {
  PoolState& s = State();
  std::lock_guard guard(s.lock);
  // A separate flag marks the fault as armed, so 0 works as a tag too. A second call replaces the
  // earlier tag.
  s.tag_fault = true;
  s.fail_tag = tag;
}

// Leaves the attempt count and the record of injected failures as they are.
void clear_faults() {
  PoolState& s = State();
  std::lock_guard guard(s.lock);
  s.fail_at = 0;
  s.tag_fault = false;
}

InjectedFailures injected_failures() {
  PoolState& s = State();
  std::lock_guard guard(s.lock);
  return s.injected;
}

// Includes attempts that failed, but not those made through allocate_reserved.
unsigned long long allocation_count() {
  PoolState& s = State();
  std::lock_guard guard(s.lock);
  return s.attempts;
}

}  // namespace platform::pool
