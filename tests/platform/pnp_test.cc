// The PnP manager as a function driver sees it: the order of its entry,
// AddDevice and requests, what a failure leaves, and its unload.
#include "platform/kernel/pnp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/device_interfaces.h"
#include "platform/kernel/device_nodes.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/status.h"
#include "tests/support/virtual_time.h"

namespace {

// A function driver that records what reaches it and passes it down.
struct Recorder {
  // Guards calls and nothing else. The three result fields and registry_path are accessed without
  // it, so a test sets them before the call that drives the driver.
  std::mutex lock;
  std::vector<std::string> calls;
  std::u16string registry_path;
  NTSTATUS add_result = STATUS_SUCCESS;
  NTSTATUS start_result = STATUS_SUCCESS;
  NTSTATUS entry_result = STATUS_SUCCESS;
  void add(std::string what) {
    std::lock_guard<std::mutex> guard(lock);
    calls.push_back(std::move(what));
  }
  // Hands over what was recorded since the last take and leaves the list empty, so each
  // expectation covers just the steps between two takes. The clear is there because a moved-from
  // vector has no promised content.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> guard(lock);
    auto out = std::move(calls);
    calls.clear();
    return out;
  }
};

// Driver callbacks are plain function pointers with no context argument, so they reach the
// recorder through this one shared instance. It outlives each test, which is why SetUp has to put
// it back.
Recorder& R() {
  static Recorder r;
  return r;
}

// Device extension of the recorder's own device object. It keeps the device this one was attached
// on top of, the target for PassDown and for the detach on removal.
struct Fdo {
  PDEVICE_OBJECT lower;
};

// Skipping the stack location lets the next driver see the same parameters. That is allowed
// because no completion routine is set here, and the lower driver's status becomes this driver's
// own.
NTSTATUS PassDown(PDEVICE_OBJECT device, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(static_cast<Fdo*>(device->DeviceExtension)->lower, irp);
}

// Records the request first, whatever becomes of it, then takes one of three ways: fail a start
// here, pass the request down, or pass a removal down and take this device apart.
NTSTATUS Pnp(PDEVICE_OBJECT device, PIRP irp) {
  const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
  static const std::map<UCHAR, const char*> kNames = {
      {IRP_MN_START_DEVICE, "start"},        {IRP_MN_QUERY_REMOVE_DEVICE, "query-remove"},
      {IRP_MN_REMOVE_DEVICE, "remove"},      {IRP_MN_STOP_DEVICE, "stop"},
      {IRP_MN_QUERY_STOP_DEVICE, "query-stop"}, {IRP_MN_SURPRISE_REMOVAL, "surprise-removal"}};
  // A minor code outside the table is recorded as "pnp", so an unexpected request still breaks an
  // exact comparison of calls.
  R().add(kNames.count(minor) ? kNames.at(minor) : "pnp");
  // A start set to fail is completed here and never reaches the bus. The status in the IRP and the
  // returned one have to agree.
  if (minor == IRP_MN_START_DEVICE && !NT_SUCCESS(R().start_result)) {
    irp->IoStatus.Status = R().start_result;
    IoCompleteRequest(irp, 0);
    return R().start_result;
  }
  irp->IoStatus.Status = STATUS_SUCCESS;
  if (minor != IRP_MN_REMOVE_DEVICE) return PassDown(device, irp);
  // The removal travels down while this device is still attached. Detaching and deleting follow,
  // because deleting the device also ends the extension that holds lower. The status is kept in a
  // local, since the IRP may be gone once it has been passed on.
  PDEVICE_OBJECT lower = static_cast<Fdo*>(device->DeviceExtension)->lower;
  const NTSTATUS status = PassDown(device, irp);
  IoDetachDevice(lower);
  IoDeleteDevice(device);
  return status;
}

NTSTATUS Power(PDEVICE_OBJECT device, PIRP irp) {
  const auto* s = IoGetCurrentIrpStackLocation(irp);
  // The enumerations start with an unspecified state at 0, so the working state is 1 and one less
  // gives the usual name: PowerSystemSleeping3 is 4 and reads "S3", PowerSystemWorking reads "S0".
  // State is a union, so the same read serves device states, where D0 is also 1.
  R().add(std::string(s->MinorFunction == IRP_MN_SET_POWER ? "set-power " : "query-power ") +
          (s->Parameters.Power.Type == SystemPowerState ? "S" : "D") +
          std::to_string(static_cast<int>(s->Parameters.Power.State.SystemState) - 1));
  return PassDown(device, irp);
}

// A configured failure returns before any device exists, so there is nothing to undo on that path.
NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  R().add("add-device");
  if (!NT_SUCCESS(R().add_result)) return R().add_result;
  PDEVICE_OBJECT fdo = nullptr;
  NTSTATUS status = IoCreateDevice(driver, sizeof(Fdo), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
  if (!NT_SUCCESS(status)) return status;
  // Attaching returns the device that was on top of the stack until now, which is where requests
  // must go next.
  static_cast<Fdo*>(fdo->DeviceExtension)->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
  return STATUS_SUCCESS;
}

// Copies the path's text, because the string belongs to the caller. The callbacks are set after
// the failure check, so an entry that fails leaves no AddDevice and no unload routine behind.
NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
  R().add("entry");
  R().registry_path = platform::io::text(*path);
  if (!NT_SUCCESS(R().entry_result)) return R().entry_result;
  driver->DriverExtension->AddDevice = AddDevice;
  driver->DriverUnload = [](PDRIVER_OBJECT) { R().add("unload"); };
  driver->MajorFunction[IRP_MJ_PNP] = Pnp;
  driver->MajorFunction[IRP_MJ_POWER] = Power;
  return STATUS_SUCCESS;
}

// The bus driver's side: PDOs that complete what reaches them.
NTSTATUS Bus(PDEVICE_OBJECT, PIRP irp) {
  // The PDO is the bottom of the stack, so the request ends here. Completion gives the IRP up,
  // hence the constant is returned rather than read back from it.
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(irp, 0);
  return STATUS_SUCCESS;
}

// Plays the bus driver: bus_ owns the PDOs, and each AddNode reports one of them to the PnP
// manager with the recorder as its function driver. Calls into the manager that send requests run
// on a platform thread.
class PnpTest : public VirtualTimeTest {
 protected:
  void SetUp() override {
    VirtualTimeTest::SetUp();
    platform::pnp::reset();
    platform::registry::reset();
    // Drops calls left over from an earlier test, such as the removals its TearDown caused.
    R().take();
    R().add_result = R().start_result = R().entry_result = STATUS_SUCCESS;
    // Fills the whole dispatch table, so a request of whatever major function is completed with
    // success by the bus.
    for (auto& f : bus_.MajorFunction) f = Bus;
    platform::pnp::register_driver(u"Recorder", Entry);
  }
  void TearDown() override {
    // Covers PDOs whose node the test already removed or whose driver never loaded, so remove is
    // called for those as well. The node goes before its PDO is deleted, and the manager is reset
    // after both.
    for (PDEVICE_OBJECT pdo : pdos_) {
      platform::call_on_platform_thread([&] { platform::pnp::remove(pdo); });
      IoDeleteDevice(pdo);
    }
    platform::pnp::reset();
    platform::devif::reset();
    VirtualTimeTest::TearDown();
  }

  // Creates a PDO and reports it as node n. Called with 1, 2, 3 in turn, node n is pdos_[n - 1].
  NTSTATUS AddNode(int n, std::u16string service = u"Recorder") {
    PDEVICE_OBJECT pdo = nullptr;
    IoCreateDevice(&bus_, 0, nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &pdo);
    // Stored before the node is added, so TearDown cleans the PDO up even if the add fails.
    pdos_.push_back(pdo);
    platform::pnp::NodeParams node{pdo, InstanceId(n), {u"TEST\\NODE"}, u"node", service, kClass};
    // Starts as a failure, so success can come only from add_node itself.
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    platform::call_on_platform_thread([&] { status = platform::pnp::add_node(node); });
    return status;
  }

  // Appends one character, so n has to stay within 0 to 9: 3 gives TEST\NODE\3, while 10 would
  // give a colon.
  static std::u16string InstanceId(int n) {
    return u"TEST\\NODE\\" + std::u16string(1, static_cast<char16_t>(u'0' + n));
  }
  static constexpr GUID kClass = {0x4d36e96c, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

  // Runs a step on a platform thread and, inside the fixture, hides the dispatch routine of the
  // same name.
  template <typename Fn>
  void Pnp(Fn fn) {
    platform::call_on_platform_thread(fn);
  }

  DRIVER_OBJECT bus_{};
  std::vector<PDEVICE_OBJECT> pdos_;
};

using Calls = std::vector<std::string>;

TEST_F(PnpTest, DriverLoadsWithItsServiceKeyAndGetsItsRequestsInTheOrderOfTheOs) {
  ASSERT_EQ(STATUS_SUCCESS, AddNode(1));
  EXPECT_EQ((Calls{"entry", "add-device", "start"}), R().take());
  EXPECT_EQ(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Recorder", R().registry_path);
  ASSERT_EQ(STATUS_SUCCESS, AddNode(2));
  EXPECT_EQ((Calls{"add-device", "start"}), R().take());  // loaded once
  PDEVICE_OBJECT first = pdos_[0], second = pdos_[1];
  Pnp([&] { platform::pnp::stop(first); });
  EXPECT_EQ((Calls{"query-stop", "stop"}), R().take());
  Pnp([&] { platform::pnp::start(first); });
  EXPECT_EQ((Calls{"start"}), R().take());
  // Both nodes are asked before either is told: the two queries come first, then the two sets, so
  // a refusal could still stop the change.
  Pnp([&] { EXPECT_TRUE(platform::pnp::sleep(PowerSystemSleeping3)); });
  EXPECT_EQ((Calls{"query-power S3", "query-power S3", "set-power S3", "set-power S3"}), R().take());
  Pnp([&] { platform::pnp::resume(); });
  EXPECT_EQ((Calls{"set-power S0", "set-power S0"}), R().take());
  // The second node still uses the driver, so no "unload" is expected after this removal.
  Pnp([&] { platform::pnp::remove(first); });
  EXPECT_EQ((Calls{"query-remove", "remove"}), R().take());
  // A surprise removal sends no query first, since the device is already gone.
  Pnp([&] { platform::pnp::surprise_remove(second); });
  EXPECT_EQ((Calls{"surprise-removal", "remove", "unload"}), R().take());  // after its last device
  EXPECT_FALSE(platform::pnp::driver_loaded(u"Recorder"));
  EXPECT_EQ(1, platform::pnp::unload_count(u"Recorder"));
}

TEST_F(PnpTest, FailedAddDeviceLeavesTheNodeWithoutADriverAndTheDriverUnloaded) {
  R().add_result = STATUS_NO_SUCH_DEVICE;
  EXPECT_EQ(STATUS_NO_SUCH_DEVICE, AddNode(1));
  // The driver was loaded for this node alone, so it is unloaded again when AddDevice fails. No
  // "remove" appears, as there is no device to send it to.
  EXPECT_EQ((Calls{"entry", "add-device", "unload"}), R().take());
  EXPECT_EQ(platform::pnp::NodeState::kNoDriver, platform::pnp::state(pdos_[0]));
}

TEST_F(PnpTest, FailedStartIsRemovedAgain) {
  R().start_result = STATUS_UNSUCCESSFUL;
  EXPECT_EQ(STATUS_UNSUCCESSFUL, AddNode(1));
  EXPECT_EQ((Calls{"entry", "add-device", "start", "remove", "unload"}), R().take());
  EXPECT_EQ(platform::pnp::NodeState::kNoDriver, platform::pnp::state(pdos_[0]));
  // The PDO being its own top shows that the recorder's device was detached again.
  EXPECT_EQ(pdos_[0], platform::pnp::top_of_stack(pdos_[0]));
}

TEST_F(PnpTest, FailedEntryLoadsNothing) {
  R().entry_result = STATUS_INSUFFICIENT_RESOURCES;
  EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, AddNode(1));
  // No "unload" follows, because a driver whose entry failed counts as never loaded.
  EXPECT_EQ((Calls{"entry"}), R().take());
  EXPECT_FALSE(platform::pnp::driver_loaded(u"Recorder"));
}

// User mode's Config Manager sees every node while it exists, with the
// problem of the step that failed and the identifiers it was reported with.
TEST_F(PnpTest, NodesAreInTheOsTableOfDeviceNodesWithTheProblemOfTheFailedStep) {
  // Each node stops at a different step. Node 1 starts and keeps the driver loaded, so the later
  // failures meet a loaded driver.
  ASSERT_EQ(STATUS_SUCCESS, AddNode(1));
  R().start_result = STATUS_UNSUCCESSFUL;
  EXPECT_EQ(STATUS_UNSUCCESSFUL, AddNode(2));
  R().start_result = STATUS_SUCCESS;
  R().add_result = STATUS_NO_SUCH_DEVICE;
  EXPECT_EQ(STATUS_NO_SUCH_DEVICE, AddNode(3));
  // No driver is registered under this name, so the add ends before any entry is called.
  EXPECT_EQ(STATUS_NOT_FOUND, AddNode(4, u"NotInstalled"));
  const std::vector<std::pair<int, ULONG>> expected = {{1, 0},
                                                       {2, platform::pnp::kProblemFailedStart},
                                                       {3, platform::pnp::kProblemFailedAdd},
                                                       {4, platform::pnp::kProblemFailedInstall}};
  for (const auto& [n, problem] : expected) {
    const auto node = platform::devnode::find(InstanceId(n));
    ASSERT_TRUE(node.has_value()) << n;
    EXPECT_TRUE(node->present);
    EXPECT_EQ(problem, node->problem) << n;
    EXPECT_EQ(std::vector<std::u16string>{u"TEST\\NODE"}, node->hardware_ids);
    EXPECT_EQ(u"node", node->description);
    EXPECT_EQ(0, std::memcmp(&kClass, &node->setup_class, sizeof(GUID)));
  }
  PDEVICE_OBJECT first = pdos_[0], fourth = pdos_[3];
  Pnp([&] { platform::pnp::remove(first); });
  Pnp([&] { platform::pnp::surprise_remove(fourth); });
  EXPECT_FALSE(platform::devnode::find(InstanceId(1)).has_value());
  EXPECT_FALSE(platform::devnode::find(InstanceId(4)).has_value());
  // A failed start does not take the node out of the table; it stays, with its problem, until it
  // is removed.
  EXPECT_TRUE(platform::devnode::find(InstanceId(2)).has_value());
}

}  // namespace
