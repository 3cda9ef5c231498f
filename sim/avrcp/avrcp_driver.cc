/*
 * Plays a remote media player behind a WMI class: commands arrive as method calls on an instance,
 * and the player's answers leave as WMI events. A call enters through the provider, which checks
 * it and passes it to the driver; the driver logs it, changes the player's state and gathers the
 * resulting reports, which clock tasks send later, spaced out in time. Report methods called
 * outside a command fire their event at once. The provider and the driver each have a mutex, and
 * an incoming command takes them in that order.
 */
#include "sim/avrcp/avrcp_driver.h"

#include <algorithm>
#include <optional>

#include "platform/kernel/clock.h"
#include "platform/kernel/thread_local.h"
#include "platform/win32/wait_signal.h"

namespace sim::avrcp {

namespace {

using platform::win32::wmi::Properties;
using platform::win32::wmi::Value;

// The player's reports reach the driver one message after the other on the
// air: each this long after the one before.
constexpr int64_t kReportSpacingNs = platform::ms(2);

// While the player answers a command, its reports are collected here, to go
// out one after the other.
platform::ThreadLocal<std::vector<std::pair<std::wstring, Properties>>*> collected;

const std::vector<Track>& DefaultPlaylist() {
  static const std::vector<Track> tracks{
      {L"Morning Light", L"The Virtual Quartet", L"Sine Waves", 214000},
      {L"Square Dance", L"The Virtual Quartet", L"Sine Waves", 187000},
      {L"Sawtooth Blues", L"The Virtual Quartet", L"Sine Waves", 241000},
  };
  return tracks;
}

// A property that is absent and one that is present but null both give nullopt, so the caller has
// a single test for a missing argument.
std::optional<int64_t> Number(const Properties& in, const wchar_t* name) {
  const Value* v = platform::win32::wmi::find(in, name);
  if (v == nullptr || v->null) return std::nullopt;
  return v->number;
}

}  // namespace

const std::vector<std::wstring>& event_classes() {
  static const std::vector<std::wstring> classes{
      L"Media_Title",        L"Artist_Name",       L"Album_Name",                L"Notify_changed",
      L"notsupported_14",    L"playing_playstatus", L"AppSetting_Status",        L"AppSetting_SupportedValue",
  };
  return classes;
}

// Takes the WMI calls and keeps the state they need under its own lock. A call can still be
// waiting in here while the driver is being destroyed; detach() clears owner_, and such a call
// then ends with WBEM_E_NOT_FOUND instead of reaching the driver.
class AvrcpDriver::Provider : public platform::win32::wmi::Provider {
 public:
  Provider(AvrcpDriver* owner, std::vector<std::wstring> instances, int64_t delay_ns)
      : owner_(owner), instances_(std::move(instances)), delay_ns_(delay_ns) {}

  std::vector<std::wstring> instances() override {
    std::lock_guard<std::mutex> guard(lock_);
    return instances_;
  }

  HRESULT exec_method(const platform::win32::wmi::CallContext& caller, const std::wstring& key,
                      const std::wstring& method, const Properties& in, Properties*) override {
    if (delay_ns_ > 0) {
      platform::win32::detail::WaitSignal never;
      // Nothing signals this object, so the wait is a plain delay. It comes before the lock is
      // taken, so that other calls and the setters are not held up meanwhile.
      never.wait(delay_ns_);  // the command's time on the air
    }
    const auto address = Number(in, L"btAddr");
    const auto type = Number(in, L"cmdType");
    const auto parameter = Number(in, L"cmdPara");
    if (method != kMethod || !address || !type || !parameter) return WBEM_E_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(lock_);
    if (owner_ == nullptr) return WBEM_E_NOT_FOUND;
    bool present = false;
    for (const auto& name : instances_) present = present || name == key;
    // With gone_ set, instances() still lists the name but a command to it fails as if the device
    // had left.
    present = present && !gone_;
    // The command is logged even when the instance is not present. The driver takes its own lock
    // in here while this one is held, so driver code must not call the provider with the driver's
    // lock held, or the two could deadlock.
    owner_->on_command(Received{key, present, static_cast<uint64_t>(*address), static_cast<uint8_t>(*type),
                                static_cast<uint8_t>(*parameter), platform::now_ns(), caller.process_id,
                                caller.account, caller.blanket});
    // result_ only sets what the caller sees: the player has already acted on the command, even if
    // this is a failure code.
    return present ? result_ : static_cast<HRESULT>(WBEM_E_NOT_FOUND);
  }

  void set_instances(std::vector<std::wstring> names) {
    std::lock_guard<std::mutex> guard(lock_);
    instances_ = std::move(names);
  }
  void set_gone(bool gone) {
    std::lock_guard<std::mutex> guard(lock_);
    gone_ = gone;
  }
  void set_result(HRESULT result) {
    std::lock_guard<std::mutex> guard(lock_);
    result_ = result;
  }
  void detach() {
    std::lock_guard<std::mutex> guard(lock_);
    owner_ = nullptr;
  }

 private:
  std::mutex lock_;
  AvrcpDriver* owner_;
  std::vector<std::wstring> instances_;
  HRESULT result_ = S_OK;
  bool gone_ = false;
  const int64_t delay_ns_;
};

AvrcpDriver::AvrcpDriver(Options options) : options_(std::move(options)) {
  // The playlist must not be empty from here on: track changes take an index modulo its size, and
  // the reports index it directly.
  if (options_.playlist.empty()) options_.playlist = DefaultPlaylist();
  provider_ = std::make_shared<Provider>(this, options_.instances, options_.answer_delay_ns);
  platform::win32::wmi::ClassDef def;
  def.name = kClass;
  def.key = L"InstanceName";
  def.properties = {{L"InstanceName", Value::Null(CIM_STRING)}, {L"Active", Value::Null(CIM_BOOLEAN)}};
  def.methods = {{kMethod,
                  {{L"btAddr", Value::Null(CIM_UINT64)},
                   {L"cmdType", Value::Null(CIM_UINT8)},
                   {L"cmdPara", Value::Null(CIM_UINT8)}},
                  {}}};
  platform::win32::wmi::add_class(kNamespace, std::move(def), provider_);
  for (const auto& cls : event_classes()) platform::win32::wmi::add_event_class(kNamespace, cls);
}

AvrcpDriver::~AvrcpDriver() {
  // This comes first: it waits for a command now inside on_command to finish, and later ones find
  // no owner. After it no WMI call can add to scheduled_ while the tasks below are being
  // cancelled.
  provider_->detach();
  {
    std::lock_guard<std::mutex> guard(lock_);
    *alive_ = false;
    for (auto id : scheduled_) platform::cancel_event(id);
  }
  platform::win32::wmi::remove_class(kNamespace, kClass);
  for (const auto& cls : event_classes()) platform::win32::wmi::remove_class(kNamespace, cls);
}

void AvrcpDriver::set_instances(std::vector<std::wstring> names) { provider_->set_instances(std::move(names)); }
void AvrcpDriver::set_method_result(HRESULT result) { provider_->set_result(result); }
void AvrcpDriver::set_listed_but_gone(bool gone) { provider_->set_gone(gone); }

std::vector<Received> AvrcpDriver::received() const {
  std::lock_guard<std::mutex> guard(lock_);
  return received_;
}

std::vector<Fired> AvrcpDriver::fired() const {
  std::lock_guard<std::mutex> guard(lock_);
  return fired_;
}

void AvrcpDriver::clear() {
  std::lock_guard<std::mutex> guard(lock_);
  received_.clear();
  fired_.clear();
}

void AvrcpDriver::emit(const std::wstring& cls, Properties properties) {
  // The pointer is per thread, so only reports made by the thread answering a command are held
  // back; another thread's go straight out.
  if (*collected) {
    (*collected)->emplace_back(cls, std::move(properties));
    return;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The time logged is that of sending, not of the command that caused the report, since
    // collected reports come through here again from their clock task.
    fired_.push_back({cls, properties, platform::now_ns()});
  }
  // Fired with the driver's lock released, so a receiver that calls back into the driver, say to
  // read fired(), does not deadlock.
  platform::win32::wmi::fire_event(kNamespace, cls, std::move(properties));
}

void AvrcpDriver::fire(const std::wstring& cls, Properties properties) { emit(cls, std::move(properties)); }

void AvrcpDriver::title(const std::wstring& text) { emit(L"Media_Title", {{L"MediaTitle", Value::String(text)}}); }
void AvrcpDriver::artist(const std::wstring& text) { emit(L"Artist_Name", {{L"ArtistName", Value::String(text)}}); }
void AvrcpDriver::album(const std::wstring& text) { emit(L"Album_Name", {{L"AlbumName", Value::String(text)}}); }

void AvrcpDriver::play_status(uint32_t length_ms, uint32_t position_ms, uint8_t status) {
  emit(L"playing_playstatus",
       {{L"songLen", Value::U32(length_ms)}, {L"songPos", Value::U32(position_ms)}, {L"songStatus", Value::U8(status)}});
}

void AvrcpDriver::notify_changed(uint8_t event_id, uint32_t parameter) {
  emit(L"Notify_changed", {{L"EventID", Value::U8(event_id)}, {L"EventPara", Value::U32(parameter)}});
}

void AvrcpDriver::not_supported(uint8_t event_id) { emit(L"notsupported_14", {{L"EventId", Value::U8(event_id)}}); }

void AvrcpDriver::app_setting(uint8_t attribute, uint8_t value) {
  emit(L"AppSetting_Status", {{L"SettingAttribId", Value::U8(attribute)}, {L"ValueId", Value::U8(value)}});
}

void AvrcpDriver::supported_values(uint8_t attribute, const std::vector<uint8_t>& values) {
  emit(L"AppSetting_SupportedValue", {{L"SettingAttribId", Value::U8(attribute)},
                                      {L"SupportedValueLen", Value::U8(static_cast<uint8_t>(values.size()))},
                                      {L"SupportedValueId", Value::U8Array(values)}});
}

void AvrcpDriver::announce_track() {
  Track t;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Copied under the lock and reported after it is released, because emit() may take the same
    // lock.
    t = options_.playlist[track_];
  }
  title(t.title);
  artist(t.artist);
  album(t.album);
  report_status();
}

void AvrcpDriver::report_status() {
  Track t;
  uint32_t position;
  uint8_t status;
  {
    std::lock_guard<std::mutex> guard(lock_);
    t = options_.playlist[track_];
    status = status_;
    position = position_ms_;
    if (status_ == kStatusPlaying) {
      // Adds the time played since the last settled position without storing it, so repeated
      // reports do not count it twice.
      position += static_cast<uint32_t>((platform::now_ns() - position_since_ns_) / platform::kNsPerMs);
    }
  }
  // Nothing here moves on at the end of a track, so the position is capped: a 214000 ms track left
  // playing for 220 seconds reports 214000.
  play_status(t.length_ms, std::min(position, t.length_ms), status);
}

uint8_t AvrcpDriver::player_status() const {
  std::lock_guard<std::mutex> guard(lock_);
  return status_;
}

size_t AvrcpDriver::track_index() const {
  std::lock_guard<std::mutex> guard(lock_);
  return track_;
}

// Called with the provider's lock held, on the WMI thread of the call.
void AvrcpDriver::on_command(const Received& r) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    received_.push_back(r);
    // Without a player the driver only records commands and sends no reports of its own.
    if (!r.found || !options_.player) return;
  }
  play(r.type, r.parameter);
}

void AvrcpDriver::press(Command button) {
  // Goes round the provider, so a press is not logged in received_, has no answer delay and works
  // whatever instances are listed.
  if (options_.player) play(button, 0);
}

// The player's answer to a command: its new state, and the events it sends
// one after the other.
void AvrcpDriver::play(uint8_t type, uint8_t parameter) {
  std::vector<std::pair<std::wstring, Properties>> reports;
  *collected = &reports;
  // Runs to its end on this thread, so all its reports are in the list before the first is
  // scheduled.
  answer(type, parameter);
  *collected = nullptr;
  std::lock_guard<std::mutex> guard(lock_);
  // Starting from the last report already scheduled keeps two quick commands from interleaving. If
  // that one is due at 14 ms and a command comes at 10 ms, its reports go out at 16, 18, 20 ms and
  // so on.
  int64_t at = std::max(platform::now_ns(), next_report_ns_);
  for (auto& [cls, properties] : reports) {
    at += kReportSpacingNs;
    auto alive = alive_;
    scheduled_.push_back(platform::schedule_at(at, [this, alive, cls = cls, properties = properties] {
      // The task reads its own copy of the flag, which the destructor clears, before touching the
      // driver.
      if (*alive) emit(cls, properties);
    }));
  }
  next_report_ns_ = at;
}

void AvrcpDriver::answer(uint8_t type, uint8_t parameter) {
  bool status_changed = false;
  bool track_changed = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    const int64_t now = platform::now_ns();
    // Moves the time played so far into position_ms_ and restarts the count from now. With
    // position 5000 and playing since 1000 ms, a pause at 3500 ms leaves 7500. Only kStatusPlaying
    // advances the position; it stands still while seeking.
    auto settle = [&] {
      if (status_ == kStatusPlaying) position_ms_ += static_cast<uint32_t>((now - position_since_ns_) / platform::kNsPerMs);
      position_since_ns_ = now;
    };
    auto set_status = [&](uint8_t s) {
      // Must run before status_ changes, since it is the old status that tells whether the elapsed
      // time counts.
      settle();
      status_changed = s != status_;
      status_ = s;
    };
    switch (type) {
      case kPlay: set_status(kStatusPlaying); break;
      case kPause: set_status(kStatusPaused); break;
      case kStop:
        set_status(kStatusStopped);
        // Cleared after set_status, which would otherwise add the time just played back on to the
        // zero.
        position_ms_ = 0;
        break;
      case kFastForward: set_status(kStatusFwdSeek); break;
      case kRewind: set_status(kStatusRevSeek); break;
      case kNextTrack:
      case kPrevTrack: {
        settle();
        const size_t n = options_.playlist.size();
        // Both directions wrap round. Adding n first keeps the unsigned index from going below
        // zero: with three tracks, previous from 0 gives (0 + 3 - 1) % 3 = 2.
        track_ = type == kNextTrack ? (track_ + 1) % n : (track_ + n - 1) % n;
        position_ms_ = 0;
        track_changed = true;
        break;
      }
      default: break;
    }
  }
  // The lock is released by now, which the calls below need because they take it themselves. A
  // command that leaves the status as it was, such as play while playing, matches no branch and
  // sends nothing.
  if (type == kConnect) {
    supported_values(kAttributeRepeat, {1, 2, 3});
    supported_values(kAttributeShuffle, {1, 2});
    announce_track();
  } else if (type == kVolume) {
    // Volume, repeat and shuffle are only echoed back as reports; no value is kept.
    notify_changed(kEventVolumeChanged, parameter);
  } else if (type == kRepeat) {
    app_setting(kAttributeRepeat, parameter);
  } else if (type == kShuffle) {
    app_setting(kAttributeShuffle, parameter);
  } else if (track_changed) {
    // A track change makes five reports: this one, title, artist, album and play status, the last
    // due at least 10 ms after the command.
    notify_changed(kEventTrackChanged, static_cast<uint32_t>(track_index()));
    announce_track();
  } else if (status_changed) {
    notify_changed(kEventPlaybackStatusChanged, player_status());
    report_status();
  }
}

}  // namespace sim::avrcp
