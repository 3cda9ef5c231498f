// The driver as the OS loads it on the Bluetooth enumerator's nodes: entry,
// which nodes it takes and in which role, start and removal, the control
// device's life, and what failures leave behind.
#include "driver/core/a2dp_device.h"
#include "driver/core/trace.h"
#include "platform/bth/enumerator.h"
#include "platform/kernel/pnp.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/trace.h"
#include "tests/core/core_fixture.h"

namespace core_test {
namespace {

// Pairs and removes scripted remotes through the fixture's world, which loads the driver with the
// first node and unloads it when no device is left, and then checks what can be seen from outside:
// the statuses pair() returns, object names, friendly names, trace text and live pool blocks. A
// pool count is compared with a baseline or a known number, so a leaked or twice-released block
// shows without looking into the driver. Injected faults are cleared before the assertions, and
// tests that change global state put it back, because the tests share one simulated platform.
constexpr ULONG kFrameworkTag = PoolTag("SyAu");  // framework driver, adapter and framework device

class EntryTest : public CoreTest {
 protected:
  // The service in the instance id is the remote's, so it is the opposite of the PC's role: a
  // sink-role device hangs on the remote's audio source, 0x110A. A missing value and one that is
  // not a string both come back as the empty string.
  std::u16string FriendlyName(uint64_t address, bool sink_role) {
    const auto value = platform::registry::get(
        platform::pnp::kEnumKey + platform::bth::ServiceInstanceId(sink_role ? 0x110A : 0x110B, address),
        u"FriendlyName");
    return value && value->sz() ? *value->sz() : u"";
  }
};

struct IdCase {
  const char* name;
  const char16_t* first_id;
  // When false, the role field is not looked at.
  bool taken;
  // Compared with A2dpRole: 0 is source, 1 is sink.
  uint8_t role;
};

class HardwareIdTest : public EntryTest, public testing::WithParamInterface<IdCase> {};

TEST_P(HardwareIdTest, OnlyTheTwoServicePrefixesWithMoreBehindAreTaken) {
  AddRemote(kHeadset, false, true);
  // The node stays the one enumerated for 0x110B in every case; just its first hardware id
  // changes. The AudioSource case therefore gets role 1 on a node that is still looked up as
  // kSource below, which shows that the driver takes the role from the id.
  sim::world::Enumerator(*world_).set_hardware_ids(kHeadset, 0x110B, {GetParam().first_id, u"BTHENUM\\other"});
  const auto statuses = world_->pair(kHeadset);
  ASSERT_EQ(1u, statuses.size());
  if (!GetParam().taken) {
    EXPECT_EQ(STATUS_NO_SUCH_DEVICE, statuses[0]);
    EXPECT_EQ(nullptr, Device(kHeadset, Role::kSource));
    EXPECT_FALSE(world_->driver_loaded());  // no device left: unloaded again
    EXPECT_EQ(2u, sim::user::OpenError(A2DP_CONTROL_DEVICE_NAME));
    return;
  }
  EXPECT_EQ(STATUS_SUCCESS, statuses[0]);
  PDEVICE_OBJECT device = Device(kHeadset, Role::kSource);
  ASSERT_NE(nullptr, device);
  EXPECT_EQ(GetParam().role, A2dpGetDeviceContext(device)->A2dpRole);
}

// The match is on exact case, so "0000110B" fails where "0000110b" passes. An id that ends right
// after the prefix is refused too.
INSTANTIATE_TEST_SUITE_P(
    Cases, HardwareIdTest,
    testing::Values(IdCase{"AudioSink", u"BTHENUM\\{0000110b-0000-1000-8000-00805f9b34fb}_LOCALMFG&000a", true, 0},
                    IdCase{"AudioSource", u"BTHENUM\\{0000110a-0000-1000-8000-00805f9b34fb}_LOCALMFG&000a", true, 1},
                    IdCase{"PrefixAloneSink", u"BTHENUM\\{0000110b", false, 0},
                    IdCase{"PrefixAloneSource", u"BTHENUM\\{0000110a", false, 0},
                    IdCase{"UpperCaseB", u"BTHENUM\\{0000110B-0000-1000-8000-00805f9b34fb}", false, 0},
                    IdCase{"UpperCaseA", u"BTHENUM\\{0000110A-0000-1000-8000-00805f9b34fb}", false, 0},
                    IdCase{"OtherService", u"BTHENUM\\{0000111e-0000-1000-8000-00805f9b34fb}", false, 0},
                    IdCase{"Short", u"BTHENUM", false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EntryTest, SinkRoleDeviceGetsNoAdapterNoConnectionAndItsSuffix) {
  sim::ScriptedRemote& phone = PairedPhone();
  EXPECT_EQ(u"Phone( A2dpSink )", FriendlyName(kPhone, true));
  EXPECT_EQ(1u, platform::pool::live_blocks(kFrameworkTag));  // the framework driver alone
  // Pairing alone opens no channel from the PC in this role.
  EXPECT_EQ(0u, phone.pc_opens());
}

TEST_F(EntryTest, SourceRoleDeviceGetsItsAdapterAndSuffix) {
  PairedHeadset();
  EXPECT_EQ(u"Headset( Stereo )", FriendlyName(kHeadset, false));
  // and the adapter with its framework device and the topology filter's record
  EXPECT_EQ(4u, platform::pool::live_blocks(kFrameworkTag));
  // The removal clears the name the start wrote, so FriendlyName finds nothing.
  world_->remove(kHeadset, Role::kSource);
  EXPECT_EQ(u"", FriendlyName(kHeadset, false));  // the name Windows gives it again
}

TEST_F(EntryTest, StopReleasesTheAdapterOnceAndASecondStartDoesNothing) {
  PairedHeadset();
  PDEVICE_OBJECT device = Device(kHeadset, Role::kSource);
  // Kept to compare by pointer: a start that built a new role context would give another address.
  A2dpContext* role = A2dpGetDeviceContext(device)->A2dpContext;
  ASSERT_EQ(STATUS_SUCCESS, world_->stop(kHeadset, Role::kSource));
  // The count falls from the four blocks of a started source device to the framework driver's one,
  // while the device object itself stays.
  EXPECT_EQ(1u, platform::pool::live_blocks(kFrameworkTag));
  EXPECT_EQ(STATUS_SUCCESS, world_->restart(kHeadset, Role::kSource));
  EXPECT_EQ(role, A2dpGetDeviceContext(device)->A2dpContext);  // the start found it started
  EXPECT_EQ(1u, platform::pool::live_blocks(kFrameworkTag));
  world_->remove(kHeadset, Role::kSource);  // no second release of the adapter
  EXPECT_FALSE(world_->driver_loaded());
}

TEST_F(EntryTest, RemovingTheLastDeviceDeletesTheControlDeviceAndTheNextAddDeviceMakesItAgain) {
  PairedPhone(kPhone);
  PairedPhone(kPhone2);
  EXPECT_TRUE(platform::io::name_exists(u"\\Device\\CvnA2dpDn"));
  // One of two devices goes, so the control device has to stay and its open still returns 0.
  world_->remove(kPhone, Role::kSink);
  EXPECT_EQ(0u, sim::user::OpenError(A2DP_CONTROL_DEVICE_NAME));
  world_->unpair(kPhone2);
  EXPECT_FALSE(platform::io::name_exists(u"\\Device\\CvnA2dpDn"));
  EXPECT_FALSE(platform::io::name_exists(u"\\DosDevices\\CvnA2dpSn"));
  EXPECT_EQ(2u, sim::user::OpenError(A2DP_CONTROL_DEVICE_NAME));  // ERROR_FILE_NOT_FOUND
  EXPECT_EQ(2u, sim::user::OpenError(A2DP_SINK_STREAM_NAME));
  // The second removal was the last device's, so the driver is unloaded as well, and the pair
  // below has to go through entry again.
  EXPECT_FALSE(world_->driver_loaded());
  EXPECT_EQ(1, world_->driver_unloads());
  EXPECT_EQ(std::vector<int32_t>{STATUS_SUCCESS}, world_->pair(kPhone));
  EXPECT_EQ(0u, sim::user::OpenError(A2DP_CONTROL_DEVICE_NAME));
  EXPECT_EQ(2, world_->driver_loads());
}

TEST_F(EntryTest, ParametersAreReadWithEitherQueryRoutine) {
  for (bool extended : {true, false}) {
    // Set before the pairing loads the driver, as the parameters are read during that load. With
    // the extended routine missing, the driver has to fall back to the older one and read the same
    // value.
    platform::kernel::set_routine_exported(u"RtlQueryRegistryValuesEx", extended);
    platform::registry::set_dword(platform::registry::kDriverServiceKey + u"\\Parameters", u"DoNotCreateDataFiles", 1);
    // Has to be capturing before pair(), since the value is traced while the driver loads.
    platform::trace::Capture trace;
    AddRemote(kPhone, true, false, kCodPhone);
    world_->pair(kPhone);
    EXPECT_TRUE(trace.contains("DoNotCreateDataFiles 1")) << extended;
    // Takes the only remote away so that the next pass loads the driver anew. The world gets a raw
    // pointer, so it must let go before pop_back destroys the remote.
    world_->remove_remote(remotes_.back().get());
    remotes_.pop_back();
  }
  platform::kernel::set_routine_exported(u"RtlQueryRegistryValuesEx", true);
}

TEST_F(EntryTest, DriverEntryFailsWhenTheParametersPathCannotBeAllocated) {
  AddRemote(kPhone, true, false, kCodPhone);
  platform::pool::FaultScope faults;
  platform::pool::fail_tag(kFrameworkTag);
  const auto statuses = world_->pair(kPhone);
  platform::pool::clear_faults();
  EXPECT_EQ(std::vector<int32_t>{STATUS_INSUFFICIENT_RESOURCES}, statuses);
  EXPECT_FALSE(world_->driver_loaded());
  // No unload follows a failed entry: the entry took its trace provider back.
  EXPECT_EQ(nullptr, TraceState().Control.load());
}

// The OS version picks the provider's route: the classic provider from 6.0,
// WMI's registration before. Either way a session hears the driver from its
// load, and the unload takes the provider away.
TEST_F(EntryTest, TracesReachASessionOnEitherRouteUntilTheUnload) {
  struct Row {
    platform::kernel::OsVersion version;
    ULONG mode;
  };
  AddRemote(kPhone, true, false, kCodPhone);
  for (const Row& row : {Row{{5, 1, 2600}, TRACE_MODE_WMI}, Row{{6, 1, 7601}, TRACE_MODE_CLASSIC}}) {
    platform::kernel::set_os_version(row.version);
    platform::trace::Capture trace(TRACE_CORE, TRACE_LEVEL_INFORMATION);
    ASSERT_EQ(std::vector<int32_t>{STATUS_SUCCESS}, world_->pair(kPhone));
    EXPECT_EQ(row.mode, TraceMode());
    EXPECT_EQ(1u, trace.count("driver loaded")) << row.mode;
    world_->unpair(kPhone);
    ASSERT_FALSE(world_->driver_loaded());
    EXPECT_EQ(nullptr, TraceState().Control.load());
  }
  platform::kernel::set_os_version({});
}

// Every allocation of the driver's load, AddDevice and start, failed in turn:
// the node is left without a driver, or started without what failed, and
// after the remote goes nothing stays allocated.
TEST_F(EntryTest, AllocationFailuresAtEachStepOfAddDeviceAndStartLeaveNothing) {
  for (bool source : {true, false}) {
    const uint64_t address = source ? kHeadset : kPhone;
    AddRemote(address, !source, source, source ? kCodHeadset : kCodPhone);
    unsigned n = 1;
    for (;; ++n) {
      // Taken after AddRemote, so what the remote itself holds is part of the baseline and is not
      // counted as a leak.
      const size_t baseline = platform::pool::live_blocks_total();
      const auto before = platform::pool::allocation_count();
      platform::pool::FaultScope faults;
      platform::pool::fail_nth(n);
      const auto statuses = world_->pair(address);
      platform::pool::clear_faults();
      // Measured before unpair, so that allocations made during removal do not count. If pairing
      // makes 25 allocations, round 25 is reached and round 26 is not, which ends the loop with n
      // = 26 and records 25.
      const bool reached = platform::pool::allocation_count() - before >= n;
      world_->unpair(address);
      // Work queued by the removal may still hold blocks, so it has to finish before the counts
      // are compared.
      platform::run_until_idle();
      EXPECT_FALSE(world_->driver_loaded()) << "allocation " << n;
      EXPECT_EQ(baseline, platform::pool::live_blocks_total()) << "allocation " << n << "\n"
                                                               << platform::pool::describe_live();
      // In this round nothing failed, so it serves as the control: the same pairing has to
      // succeed. In the earlier rounds either outcome is allowed and the status is not checked.
      if (!reached) {
        EXPECT_EQ(std::vector<int32_t>{STATUS_SUCCESS}, statuses);
        break;
      }
    }
    // Guards against a loop that ends early and so proves nothing.
    EXPECT_GT(n, 20u) << (source ? "source" : "sink");  // entry, AddDevice and start each failed somewhere
    RecordProperty(source ? "source_role_allocations" : "sink_role_allocations", static_cast<int>(n - 1));
  }
}

}  // namespace
}  // namespace core_test
