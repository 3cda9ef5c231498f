// A remote whose bytes come from a script: it keeps what the PC sends, in
// order, for the script to check, and sends what the script says.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "sim/radio/remote_device.h"

namespace sim {

class ScriptedRemote : public RemoteDevice {
 public:
  using Bytes = std::vector<uint8_t>;
  enum class Kind { kSignalling, kMedia };

  explicit ScriptedRemote(RemoteIdentity identity) : RemoteDevice(std::move(identity)) {}

  // The answer to the PC's next channel open (accept unless set).
  void answer_next_open(uint16_t result) { next_answer_ = result; }
  // Opens the next AVDTP channel: signalling first, then media.
  void open_avdtp_channel();

  // False when that channel is not open.
  bool send_on(Kind kind, Bytes packet);
  void close(Kind kind);
  bool is_open(Kind kind) const { return cid(kind) != 0; }

  // The oldest packet the PC sent on the channel, taken off the queue.
  std::optional<Bytes> take(Kind kind);
  size_t pending(Kind kind) const { return queue(kind).size(); }
  // Channel opens the remote refused or was refused, for the script's report.
  const std::vector<std::string>& notes() const { return notes_; }
  // Channels the PC opened to this remote so far (accepted or not).
  size_t pc_opens() const { return pc_opens_; }

  uint16_t on_incoming_channel(uint16_t psm, uint16_t cid) override;
  void on_channel_open(uint16_t cid, uint16_t psm, bool we_opened) override;
  void on_channel_refused(uint16_t psm, uint16_t result) override;
  void on_data(uint16_t cid, Bytes packet) override;
  void on_channel_closed(uint16_t cid) override;

 private:
  uint16_t cid(Kind kind) const { return kind == Kind::kSignalling ? signalling_cid_ : media_cid_; }
  const std::deque<Bytes>& queue(Kind kind) const { return kind == Kind::kSignalling ? signalling_ : media_; }

  std::optional<uint16_t> next_answer_;
  uint16_t signalling_cid_ = 0;
  uint16_t media_cid_ = 0;
  std::deque<Bytes> signalling_;
  std::deque<Bytes> media_;
  std::vector<std::string> notes_;
  size_t pc_opens_ = 0;
};

}  // namespace sim
