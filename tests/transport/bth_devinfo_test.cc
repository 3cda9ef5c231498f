/*
 * Checks how the driver reads a remote's device and radio information from the stack and keeps the
 * node's FriendlyName in the registry. The helpers take the physical device object: the stack
 * answers the queries for it, and its instance key is where the name is stored. The driver has
 * already named the node when a test begins, so a test that needs the value absent deletes it
 * first. Stack settings changed for a failure are put back within the same test.
 */
#include "driver/transport/bth_devinfo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/bth/enumerator.h"
#include "platform/kernel/pnp.h"
#include "platform/kernel/registry.h"
#include "tests/transport/transport_fixture.h"

namespace {

// The node the OS's enumerator made for the phone's Audio Source service.
const std::u16string kInstance =
    platform::pnp::kEnumKey + platform::bth::ServiceInstanceId(platform::bth::kAudioSourceUuid, stack_world::kRemote);

class DeviceInfoTest : public TransportTest {
 protected:
  PDEVICE_OBJECT pdo() const { return pc_->Pdo(Role::kSink); }

  // An empty optional means that the value does not exist, which a stored empty string would not
  // show. The raw data is checked before it is converted.
  std::optional<std::u16string> FriendlyName() const {
    auto value = platform::registry::get(kInstance, u"FriendlyName");
    if (!value) return std::nullopt;
    EXPECT_EQ(REG_SZ, value->type);
    // REG_SZ data carries its terminator.
    EXPECT_GE(value->data.size(), 2u);
    // The last two octets form one UTF-16 unit, and both must be zero.
    EXPECT_EQ(0, value->data[value->data.size() - 1] | value->data[value->data.size() - 2]);
    return value->sz();
  }
};

TEST_F(DeviceInfoTest, DeviceInformationMustBeWhole) {
  BTH_DEVICE_INFO info;
  // Each status starts as the opposite of what is expected, so a call that never ran cannot pass.
  NTSTATUS whole = STATUS_UNSUCCESSFUL, short_answer = STATUS_SUCCESS;
  OnPlatform([&] { whole = BthGetDeviceInfo(pdo(), &info); });
  EXPECT_EQ(STATUS_SUCCESS, whole);
  EXPECT_EQ(stack_world::kRemote, info.address);
  EXPECT_EQ(stack_world::kCodPhone, info.classOfDevice);
  EXPECT_STREQ("Phone", info.name);
  // 268 octets are fewer than the structure has, and such an answer is refused as a whole rather
  // than used in part.
  stack().set_device_info_length(268);
  OnPlatform([&] { short_answer = BthGetDeviceInfo(pdo(), &info); });
  stack().set_device_info_length(sizeof(BTH_DEVICE_INFO));
  EXPECT_EQ(STATUS_UNSUCCESSFUL, short_answer);
}

TEST_F(DeviceInfoTest, RadioInformationGivesTheFeatureMaskOrZero) {
  // The low bits are set as well to show that the mask comes back whole and not cut down to the
  // EDR bits.
  remote().identity().lmp_features = LMP_EDR_ACL_2M | LMP_EDR_ACL_3M | 0xFF;
  ULONGLONG features = 0;
  OnPlatform([&] { features = BthGetRadioInfo(pdo(), stack_world::kRemote); });
  EXPECT_EQ(LMP_EDR_ACL_2M | LMP_EDR_ACL_3M | 0xFF, features);
  EXPECT_EQ(std::vector<BTH_ADDR>{stack_world::kRemote}, pc_->RadioInfoAsked());
  // A failed query gives 0, which a caller cannot tell from a remote without features. The
  // variable still holds the first mask, so the 0 must come from this call.
  stack().fail_radio_info(STATUS_DEVICE_NOT_CONNECTED);
  OnPlatform([&] { features = BthGetRadioInfo(pdo(), stack_world::kRemote); });
  stack().fail_radio_info(STATUS_SUCCESS);
  EXPECT_EQ(0u, features);
}

TEST_F(DeviceInfoTest, ParentKeyPathIsTheInstanceKey) {
  POBJECT_NAME_INFORMATION path = nullptr;
  ASSERT_TRUE(BthGetParentKeyPath(pdo(), &path));
  // Length counts octets without the terminator, hence the division; the check that follows finds
  // the terminator just past it.
  EXPECT_EQ(kInstance, std::u16string(path->Name.Buffer, path->Name.Length / sizeof(WCHAR)));
  EXPECT_EQ(0, path->Name.Buffer[path->Name.Length / sizeof(WCHAR)]);
  // The path is a pool block that passes to the caller, who has to free it.
  CVN_FREE(path);
}

struct NameCase {
  const char* name;
  std::string remote;  // UTF-8 as the remote gives it
  const char* suffix;
  std::u16string expected;  // FriendlyName
};

class FriendlyNameTest : public DeviceInfoTest, public testing::WithParamInterface<NameCase> {};

TEST_P(FriendlyNameTest, StoresNameAndSuffixAsUtf16) {
  BTH_DEVICE_INFO info{};
  // Copies no more than the field holds. A name of 248 octets fills it and leaves no terminator,
  // which is the state the long cases need.
  std::memcpy(info.name, GetParam().remote.data(), std::min<size_t>(GetParam().remote.size(), BTH_MAX_NAME_SIZE));
  ASSERT_TRUE(BthSetFriendlyName(pdo(), info.name, GetParam().suffix));
  EXPECT_EQ(GetParam().expected, FriendlyName());
  // A long name is shortened in the caller's own buffer, so the call changes its argument and
  // leaves it terminated.
  EXPECT_LT(strnlen(info.name, BTH_MAX_NAME_SIZE), BTH_MAX_NAME_SIZE);  // the field stays terminated
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::u16string Repeat16(const std::u16string& s, int n) {
  std::u16string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Name, suffix and terminator share 248 octets of UTF-8. "( Stereo )" takes 10 and the terminator
// 1, which leaves 237 for the unterminated name. In the invalid case each bad octet becomes one
// U+FFFD; its literal is split because B would otherwise be read as a further hex digit.
INSTANTIATE_TEST_SUITE_P(Cases, FriendlyNameTest,
                         testing::Values(NameCase{"SinkRole", "Phone", BTH_SUFFIX_A2DP_SINK, u"Phone( A2dpSink )"},
                                         NameCase{"SourceRole", "Headset", BTH_SUFFIX_STEREO, u"Headset( Stereo )"},
                                         NameCase{"NonAscii", "Caf\xC3\xA9 \xE2\x99\xAB \xF0\x9F\x8E\xA7",
                                                  BTH_SUFFIX_STEREO, u"Caf\u00E9 \u266B \U0001F3A7( Stereo )"},
                                         NameCase{"InvalidUtf8Replaced",
                                                  "A\xC3"
                                                  "B\xFF",
                                                  BTH_SUFFIX_STEREO, u"A\uFFFDB\uFFFD( Stereo )"},
                                         // 124 two-octet characters fill all 248 octets; 235 octets are left
                                         // before "( A2dpSink )" and its terminator, cut to a whole 117 characters.
                                         NameCase{"FullMultibyteNameShortened", Repeat("\xC3\xA9", 124),
                                                  BTH_SUFFIX_A2DP_SINK, Repeat16(u"\u00E9", 117) + u"( A2dpSink )"},
                                         // 82 three-octet characters (246 octets) cut to 78 (234 octets), the
                                         // 79th would split at octet 235.
                                         NameCase{"ThreeOctetNameShortened", Repeat("\xE2\x99\xAB", 82),
                                                  BTH_SUFFIX_A2DP_SINK, Repeat16(u"\u266B", 78) + u"( A2dpSink )"},
                                         // No terminator at all in the field.
                                         NameCase{"UnterminatedAsciiName", std::string(248, 'x'), BTH_SUFFIX_STEREO,
                                                  std::u16string(237, u'x') + u"( Stereo )"}),
                         [](const testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

TEST_F(DeviceInfoTest, TheDriverNamedItsNodeAtStart) {
  EXPECT_EQ(u"Phone( A2dpSink )", FriendlyName());
}

TEST_F(DeviceInfoTest, FriendlyNameDeleteRemovesTheValue) {
  BTH_DEVICE_INFO info{};
  std::strcpy(info.name, "Phone");
  ASSERT_TRUE(BthSetFriendlyName(pdo(), info.name, BTH_SUFFIX_A2DP_SINK));
  ASSERT_TRUE(FriendlyName().has_value());
  EXPECT_TRUE(BthDeleteFriendlyName(pdo()));
  EXPECT_FALSE(FriendlyName().has_value());
  // Success means that the key was found, not that a value was deleted.
  EXPECT_TRUE(BthDeleteFriendlyName(pdo()));  // nothing to delete: traced, still found
}

TEST_F(DeviceInfoTest, FriendlyNameNeedsANameAndAnInstanceKey) {
  // With the driver's own value gone, the check at the end proves that none of the refused calls
  // wrote one.
  ASSERT_TRUE(BthDeleteFriendlyName(pdo()));  // the driver's own
  BTH_DEVICE_INFO info{};
  std::strcpy(info.name, "Phone");
  EXPECT_FALSE(BthSetFriendlyName(pdo(), nullptr, BTH_SUFFIX_STEREO));
  EXPECT_FALSE(BthSetFriendlyName(nullptr, info.name, BTH_SUFFIX_STEREO));
  // Without an instance key there is no place for the value, so both setting and deleting have to
  // report failure.
  platform::io::forget_instance_key(pdo());
  EXPECT_FALSE(BthSetFriendlyName(pdo(), info.name, BTH_SUFFIX_STEREO));
  EXPECT_FALSE(BthDeleteFriendlyName(pdo()));
  EXPECT_FALSE(FriendlyName().has_value());
  // Put back before the fixture takes the world down.
  platform::io::set_instance_key(pdo(), kInstance);
}

}  // namespace
