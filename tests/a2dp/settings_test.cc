/*
 * Checks how raw registry values turn into the driver's A2DP settings. A test stores a value under
 * the driver's service key, then calls either the raw reader, which reports kSettingAbsent when it
 * finds no usable DWORD, or a getter that applies its own default, clamp or truth rule. Registry
 * contents outlive a single test, so the fixture resets them before and after each one. The last
 * tests go the other way and check what a write leaves in the registry, and that it fails without
 * the key.
 */
#include "driver/a2dp/a2dp_settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "platform/kernel/registry.h"

namespace {

class SettingsTest : public testing::Test {
 protected:
  void SetUp() override { platform::registry::reset(); }
  void TearDown() override { platform::registry::reset(); }
};

TEST_F(SettingsTest, NoValuesGiveTheDefaults) {
  EXPECT_EQ(36, A2dpSettingMaxBitpool());
  EXPECT_FALSE(A2dpSettingPrefer48kHz());
  EXPECT_FALSE(A2dpSettingCpEnabled());
  EXPECT_FALSE(A2dpSettingSinkCpEnabled());
  EXPECT_FALSE(A2dpSettingShowCurrentBitpool());
  EXPECT_TRUE(A2dpSettingAutoConnect());
  EXPECT_TRUE(A2dpSettingResumeReconnect());
  EXPECT_TRUE(A2dpSettingSinkSendStartCmd());
}

struct SettingCase {
  const char16_t* name;
  std::optional<ULONG> raw;  // nullopt: value absent
  std::function<long()> read;
  long expected;
};

class SettingInterpretation : public SettingsTest, public testing::WithParamInterface<SettingCase> {};

TEST_P(SettingInterpretation, ReadsAsTheTableSays) {
  const SettingCase& c = GetParam();
  if (c.raw) platform::registry::set_setting(c.name, *c.raw);
  EXPECT_EQ(c.expected, c.read());
}

// These adapters give the getters one signature so that a single table can hold them; a boolean
// setting becomes 0 or 1.
long MaxBitpool() { return A2dpSettingMaxBitpool(); }
long Prefer48() { return A2dpSettingPrefer48kHz(); }
long Cp() { return A2dpSettingCpEnabled(); }
long SinkCp() { return A2dpSettingSinkCpEnabled(); }
long ShowBitpool() { return A2dpSettingShowCurrentBitpool(); }
long AutoConnect() { return A2dpSettingAutoConnect(); }
long Reconnect() { return A2dpSettingResumeReconnect(); }
long SinkStart() { return A2dpSettingSinkSendStartCmd(); }

// MaxBitpool is clamped to 20..53: 10 reads as 20 and 60 as 53. 0xFFFFFFFE still counts as a
// number and gives 53, but 0xFFFFFFFF gives the default 36, as if absent. The boolean rules
// differ: Prefer48kHz takes 2 as on, while CpEnabled with 2 and ShowCurrentBitpool with 3 are off.
// S3NotAutoConnect is inverted, so 1 turns reconnecting off.
INSTANTIATE_TEST_SUITE_P(
    Values, SettingInterpretation,
    testing::Values(SettingCase{u"MaxBitpool", 0u, MaxBitpool, 20}, SettingCase{u"MaxBitpool", 10u, MaxBitpool, 20},
                    SettingCase{u"MaxBitpool", 20u, MaxBitpool, 20}, SettingCase{u"MaxBitpool", 40u, MaxBitpool, 40},
                    SettingCase{u"MaxBitpool", 53u, MaxBitpool, 53}, SettingCase{u"MaxBitpool", 60u, MaxBitpool, 53},
                    SettingCase{u"MaxBitpool", 0xFFFFFFFEu, MaxBitpool, 53},
                    SettingCase{u"MaxBitpool", 0xFFFFFFFFu, MaxBitpool, 36},
                    SettingCase{u"Prefer48kHz", 0u, Prefer48, 0}, SettingCase{u"Prefer48kHz", 2u, Prefer48, 1},
                    SettingCase{u"Prefer48kHz", 0xFFFFFFFFu, Prefer48, 0},
                    SettingCase{u"CpEnabled", 1u, Cp, 1}, SettingCase{u"CpEnabled", 2u, Cp, 0},
                    SettingCase{u"SinkCpEnabled", 1u, SinkCp, 1}, SettingCase{u"SinkCpEnabled", 0u, SinkCp, 0},
                    SettingCase{u"ShowCurrentBitpool", 1u, ShowBitpool, 1},
                    SettingCase{u"ShowCurrentBitpool", 3u, ShowBitpool, 0},
                    SettingCase{u"AutoConnect", 0u, AutoConnect, 0}, SettingCase{u"AutoConnect", 7u, AutoConnect, 1},
                    SettingCase{u"S3NotAutoConnect", 0u, Reconnect, 1},
                    SettingCase{u"S3NotAutoConnect", 1u, Reconnect, 0},
                    SettingCase{u"S3NotAutoConnect", 0xFFFFFFFFu, Reconnect, 1},
                    SettingCase{u"SinkSendStartCmd", 0u, SinkStart, 0},
                    SettingCase{u"SinkSendStartCmd", 1u, SinkStart, 1}),
    [](const testing::TestParamInfo<SettingCase>& info) {
      // Name plus raw value must be unique in the table, because gtest refuses duplicate test
      // names.
      const SettingCase& c = info.param;
      return platform::registry::narrow(c.name) + "_" + (c.raw ? std::to_string(*c.raw) : std::string("absent"));
    });

TEST_F(SettingsTest, ReaderGivesAbsentForMissingKeyOrFailedQuery) {
  platform::registry::set_setting(u"MaxBitpool", 44);
  EXPECT_EQ(44u, A2dpReadDwordSetting(u"MaxBitpool"));
  platform::registry::fail_queries(true);
  EXPECT_EQ(kSettingAbsent, A2dpReadDwordSetting(u"MaxBitpool"));
  // Queries must work again here, so that the deleted key is the only cause of the next absent
  // result.
  platform::registry::fail_queries(false);
  platform::registry::delete_key(platform::registry::kDriverServiceKey);
  EXPECT_EQ(kSettingAbsent, A2dpReadDwordSetting(u"MaxBitpool"));
  EXPECT_EQ(36, A2dpSettingMaxBitpool());
}

TEST_F(SettingsTest, OlderQueryRoutineReadsTheSame) {
  platform::registry::set_setting(u"MaxBitpool", 44);
  // Without this export the reader has to take its other query path; a missing value must still
  // read as absent there.
  platform::kernel::set_routine_exported(u"RtlQueryRegistryValuesEx", false);
  EXPECT_EQ(44u, A2dpReadDwordSetting(u"MaxBitpool"));
  EXPECT_EQ(kSettingAbsent, A2dpReadDwordSetting(u"Prefer48kHz"));
}

TEST_F(SettingsTest, ValueOfAnotherTypeCountsAsAbsent) {
  // The text is not parsed; a string under the right name leads to the default 36.
  platform::registry::set_sz(platform::registry::kDriverServiceKey, u"MaxBitpool", u"fifty");
  EXPECT_EQ(kSettingAbsent, A2dpReadDwordSetting(u"MaxBitpool"));
  EXPECT_EQ(36, A2dpSettingMaxBitpool());
}

TEST_F(SettingsTest, BitpoolIsWrittenAsADword) {
  A2dpSettingWriteBitpool(48);
  // Looks at the registry entry itself, since A2dpReadDwordSetting would not show the type and
  // size.
  auto value = platform::registry::get(platform::registry::kDriverServiceKey, u"Bitpool");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(REG_DWORD, value->type);
  EXPECT_EQ(4u, value->data.size());
  EXPECT_EQ(48u, value->dword().value());
}

TEST_F(SettingsTest, WriteFailsWithoutTheServiceKey) {
  platform::registry::delete_key(platform::registry::kDriverServiceKey);
  EXPECT_FALSE(A2dpWriteDwordSetting(u"Bitpool", 48));
}

}  // namespace
