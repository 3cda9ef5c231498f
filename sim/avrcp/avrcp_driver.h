// The maker's AVRCP driver, outside the system: the PC's WMI provider of
// class AvrcpCtrlCmd in root\wmi (key InstanceName, method
// WmiAvrcpCmd(btAddr, cmdType, cmdPara)) and the source of the eight event
// classes of the connected phone's media player. It records every command
// it receives; its player answers the commands with the events a phone's
// player sends (play status, track changes with title, artist and album,
// setting changes), one report after the other as they come over the air. A
// scenario chooses its instance names, can take the driver away, and can
// fire any event, also malformed ones.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32/wmi.h"

namespace sim::avrcp {

inline const std::wstring kNamespace = L"root\\wmi";
inline const std::wstring kClass = L"AvrcpCtrlCmd";
inline const std::wstring kMethod = L"WmiAvrcpCmd";

// cmdType values.
enum Command : uint8_t {
  kConnect = 1,
  kDisconnect = 2,
  kPlay = 3,
  kPause = 4,
  kStop = 5,
  kPrevTrack = 6,
  kNextTrack = 7,
  kFastForward = 8,
  kRewind = 9,
  kVolume = 10,
  kRepeat = 11,
  kShuffle = 12,
};

// AVRCP play status and the notifications the player sends.
constexpr uint8_t kStatusStopped = 0;
constexpr uint8_t kStatusPlaying = 1;
constexpr uint8_t kStatusPaused = 2;
constexpr uint8_t kStatusFwdSeek = 3;
constexpr uint8_t kStatusRevSeek = 4;
constexpr uint8_t kEventPlaybackStatusChanged = 0x01;
constexpr uint8_t kEventTrackChanged = 0x02;
constexpr uint8_t kEventVolumeChanged = 0x0D;
constexpr uint8_t kAttributeRepeat = 0x02;
constexpr uint8_t kAttributeShuffle = 0x03;

struct Track {
  std::wstring title;
  std::wstring artist;
  std::wstring album;
  uint32_t length_ms;
};

// A WmiAvrcpCmd call as the driver received it.
struct Received {
  std::wstring instance;
  bool found;  // false: answered WBEM_E_NOT_FOUND
  uint64_t address;
  uint8_t type;
  uint8_t parameter;
  int64_t time_ns;
  DWORD process_id;
  std::wstring account;  // of the calling process's token
  platform::win32::com::Blanket blanket;
};

// One event the driver fired.
struct Fired {
  std::wstring cls;
  platform::win32::wmi::Properties properties;
  int64_t time_ns;
};

class AvrcpDriver {
 public:
  struct Options {
    std::vector<std::wstring> instances{L"RarOrodeDuror0"};
    int64_t answer_delay_ns = 0;  // virtual time each call takes
    bool player = true;  // the phone's player answers commands with events
    std::vector<Track> playlist;  // a default album when empty
  };

  // Installs the provider and the event classes.
  explicit AvrcpDriver(Options options);
  AvrcpDriver() : AvrcpDriver(Options{}) {}
  // Uninstalls them (the class is unknown again).
  ~AvrcpDriver();
  AvrcpDriver(const AvrcpDriver&) = delete;
  AvrcpDriver& operator=(const AvrcpDriver&) = delete;

  // The instance names from now on (none: no device connected).
  void set_instances(std::vector<std::wstring> names);
  // Every later call fails with this result (S_OK again to stop).
  void set_method_result(HRESULT result);
  // The names stay listed but every call answers that the instance does
  // not exist (a device gone while WMI still lists it).
  void set_listed_but_gone(bool gone);
  std::vector<Received> received() const;
  std::vector<Fired> fired() const;
  void clear();

  // The player's reports, as the driver fires them.
  void title(const std::wstring& text);
  void artist(const std::wstring& text);
  void album(const std::wstring& text);
  void play_status(uint32_t length_ms, uint32_t position_ms, uint8_t status);
  void notify_changed(uint8_t event_id, uint32_t parameter);
  void not_supported(uint8_t event_id);
  void app_setting(uint8_t attribute, uint8_t value);
  // SupportedValueLen is the number of values.
  void supported_values(uint8_t attribute, const std::vector<uint8_t>& values);
  // Any event object, as given (missing properties, other types, odd counts).
  void fire(const std::wstring& cls, platform::win32::wmi::Properties properties);
  // The phone's own user presses a button of its player (play, pause,
  // next, previous): the player changes and reports as for a command.
  void press(Command button);
  // The current track's title, artist, album and the play status.
  void announce_track();
  // The play status with the current position.
  void report_status();

  uint8_t player_status() const;
  size_t track_index() const;

 private:
  class Provider;
  void on_command(const Received& r);
  void play(uint8_t type, uint8_t parameter);
  void answer(uint8_t type, uint8_t parameter);
  void emit(const std::wstring& cls, platform::win32::wmi::Properties properties);

  Options options_;
  std::shared_ptr<Provider> provider_;
  mutable std::mutex lock_;
  std::vector<Received> received_;
  std::vector<Fired> fired_;
  // The player.
  size_t track_ = 0;
  uint8_t status_ = kStatusStopped;
  uint32_t position_ms_ = 0;
  int64_t position_since_ns_ = 0;  // while playing
  // The player's reports still to go out.
  int64_t next_report_ns_ = 0;
  std::vector<uint64_t> scheduled_;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

// The eight event classes of the driver.
const std::vector<std::wstring>& event_classes();

}  // namespace sim::avrcp
