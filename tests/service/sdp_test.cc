// The PC's SDP records: their bytes as the service registers them, and what
// a phone reads of them over the air before it connects, as the capture shows
// it to a protocol analyser.
#include <filesystem>

#include "platform/bth/local_services.h"
#include "sim/avdtp/peer_profile.h"
#include "sim/pc/usb_radio.h"
#include "sim/radio/virtual_radio.h"
#include "sim/remotes/avdtp_remote.h"
#include "tests/support/analyser.h"
#include "tests/support/service_pc.h"
#include "tests/support/virtual_time.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Turns pairs of hex digits into octets. Spaces are skipped between pairs, so "0100" and "01 00"
// both give 01 00, and a 16-bit value can stand as one group, high octet first. Digits must come
// in pairs; std::stoi throws on one such as "zz".
Bytes Hex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// The closing zero belongs to the SDP string and counts in its length octet: "Audio Sink" is 10
// letters and the zero, hence the 25 0B in front of it.
Bytes Text(const std::string& text) {
  Bytes b(text.begin(), text.end());
  b.push_back(0);
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The records as the PC publishes them, written out from their attribute tables.
const Bytes kAvdtpProtocols = Hex("09 0004 35 10 35 06 19 0100 09 0019 35 06 19 0019 09 0102");
const Bytes kA2dpTail = Hex("09 0005 35 03 19 1002 09 0009 35 08 35 06 19 110D 09 0102");
const Bytes kAvctpProtocols = Hex("09 0004 35 10 35 06 19 0100 09 0017 35 06 19 0017 09 0103");
// One level deeper than the protocol list above, since this attribute holds a list of such lists:
// the outer 0x12 (18) is the inner list's 2-octet header and its 0x10 (16) octets.
const Bytes kBrowsing = Hex("09 000D 35 12 35 10 35 06 19 0100 09 001B 35 06 19 0017 09 0103");
// Here 0102 is an attribute's ID, the provider name; at the end of kA2dpTail the same 09 0102 is a
// value, version 1.2.
const Bytes kProvider = Cat({Hex("09 0102 25 08"), Text("Corvane"), Hex("09 0311 09 0001")});

// The second octet counts what follows it, so a change to any part must change it too: 8 + 21 + 21
// + 16 = 66 = 0x42. The shared parts must stay defined above the records, because these constants
// are initialised in the order they are written.
const Bytes kSinkRecord = Cat({Hex("35 42 09 0001 35 03 19 110B"), kAvdtpProtocols, kA2dpTail, Hex("09 0100 25 0B"),
                               Text("Audio Sink")});
const Bytes kSourceRecord = Cat({Hex("35 44 09 0001 35 03 19 110A"), kAvdtpProtocols, kA2dpTail, Hex("09 0100 25 0D"),
                                 Text("Audio Source")});
// Two service classes make the class list 35 06, where the other records have 35 03. The profile
// version is 1.4 here and 1.3 in the target record.
const Bytes kControllerRecord =
    Cat({Hex("35 78 09 0001 35 06 19 110E 19 110F"), kAvctpProtocols, Hex("09 0009 35 08 35 06 19 110E 09 0104"),
         kBrowsing, Hex("09 0100 25 1C"), Text("AV RemoteControl Controller"), kProvider});
const Bytes kTargetRecord = Cat({Hex("35 71 09 0001 35 03 19 110C"), kAvctpProtocols,
                                 Hex("09 0009 35 08 35 06 19 110E 09 0103"), kBrowsing, Hex("09 0100 25 18"),
                                 Text("AV RemoteControl Target"), kProvider});

class SdpTest : public VirtualTimeTest {
 protected:
  void SetUp() override {
    VirtualTimeTest::SetUp();
    service_pc::Reset();
  }
  // Undoes SetUp in reverse: the service stops while the virtual clock's fixture is still up.
  void TearDown() override {
    service_pc::Stop();
    VirtualTimeTest::TearDown();
  }

  std::unique_ptr<sim::AvdtpRemote> Phone() {
    sim::RemoteIdentity id;
    id.address = 0x5C5181A1B2C3;
    id.name = "Virtual Phone";
    id.class_of_device = sim::kCodSmartphone;
    id.offers_audio_source = true;
    id.looks_up_pc = true;
    return std::make_unique<sim::AvdtpRemote>(id, sim::avdtp::PhoneProfile());
  }

  // A member, so it outlives TearDown's stop of the service. Each test plugs it in itself.
  sim::UsbRadio usb_radio_{sim::UsbRadio::Identity{}};
};

TEST_F(SdpTest, TheFourRecordsAreRegisteredByteForByte) {
  usb_radio_.plug();
  ASSERT_TRUE(service_pc::InstallAndWait());
  const auto records = platform::bth::local::records();
  // Stops the test here on a wrong count, as the loop below indexes all four.
  ASSERT_EQ(4u, records.size());
  // In the order of registration: sink, controller, source, target.
  const Bytes* expected[] = {&kSinkRecord, &kControllerRecord, &kSourceRecord, &kTargetRecord};
  const uint32_t service_bits[] = {0x160, 0x100, 0x160, 0x100};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(*expected[i], records[i].bytes);
    EXPECT_EQ(service_bits[i], records[i].class_of_device_service);
  }
  EXPECT_EQ(68u, kSinkRecord.size());
  // The 10 octets are the 2-octet header and the 8 of the class list.
  EXPECT_EQ(Hex("35 42 09 00 01 35 03 19 11 0B"), Bytes(records[0].bytes.begin(), records[0].bytes.begin() + 10));
  // The last 13 octets are the string's 2-octet header and its 11 octets.
  EXPECT_EQ(Cat({Hex("25 0B"), Text("Audio Sink")}), Bytes(records[0].bytes.end() - 13, records[0].bytes.end()));
  EXPECT_EQ((std::vector<size_t>{68, 122, 70, 115}),
            (std::vector<size_t>{records[0].bytes.size(), records[1].bytes.size(), records[2].bytes.size(),
                                 records[3].bytes.size()}));
}

TEST_F(SdpTest, APhoneReadsTheSinkRecordOverTheAirAndAnAnalyserDecodesIt) {
  sim::VirtualRadio radio;
  radio.set_air_delay(platform::ms(1));
  // A name of this process's own: other suites may run beside it on the machine.
  const auto path =
      std::filesystem::path(testing::TempDir()) / ("sdp_lookup_" + std::to_string(getpid()) + ".btsnoop");
  std::string error;
  // Opened before the phone joins, so that the capture holds its whole lookup.
  ASSERT_TRUE(radio.open_capture(path, &error)) << error;
  usb_radio_.plug();
  ASSERT_TRUE(service_pc::InstallAndWait());
  auto phone = Phone();
  radio.add(phone.get());
  const int64_t asked = platform::now_ns();
  phone->start();
  // Ends on either outcome, found or no record; the next check tells them apart before the result
  // is dereferenced.
  ASSERT_TRUE(platform::run_until([&] { return phone->lookup() != sim::AvdtpRemote::Lookup::kAsking; },
                                  platform::seconds(5)));
  ASSERT_EQ(sim::AvdtpRemote::Lookup::kFound, phone->lookup());
  // With 1 ms each way: the channel's request and answer, then the SDP request and answer.
  EXPECT_EQ(platform::ms(4), platform::now_ns() - asked);
  const auto& found = *phone->pc_service();
  EXPECT_EQ(0x0019, found.psm);
  EXPECT_EQ(0x0102, found.avdtp_version);
  EXPECT_EQ(0x0102, found.profile_version);
  EXPECT_EQ("Audio Sink", found.name);
  // The sink record is registered first, so it is entry 0.
  EXPECT_EQ(platform::bth::local::records()[0].handle, found.record_handle);
  ASSERT_EQ(2u, phone->sdp_exchange().size());  // one request, one whole answer
  platform::run_until_idle();
  // The radio was given a raw pointer, and the phone, declared later, is destroyed first.
  radio.remove(phone.get());
  radio.close_capture();

  const auto tshark = FindOnPath("tshark");
  ASSERT_TRUE(tshark) << "tshark is not on PATH (scripts/setup.sh installs it)";
  const std::string read = tshark->string() + " -r " + path.string();
  const auto pdus = Lines(RunCommand(read + " -Y btsdp -T fields -e btsdp.pdu 2>/dev/null"));
  // 0x06 is the Service Search Attribute request and 0x07 its response.
  EXPECT_EQ((std::vector<std::string>{"0x06", "0x07"}), pdus);
  const std::string decoded = RunCommand(read + " -Y btsdp -V 2>/dev/null");
  EXPECT_NE(std::string::npos, decoded.find("Audio Sink")) << decoded;
  EXPECT_NE(std::string::npos, decoded.find("Advanced Audio Distribution")) << decoded;
  // No output means no packet matched. The reads above have already shown that tshark decodes this
  // capture, so the silence is not a failed run.
  EXPECT_EQ("", RunCommand(read + " -Y 'btsdp && (_ws.malformed || _ws.expert.severity >= warning)' 2>/dev/null"));
  std::filesystem::remove(path);
}

TEST_F(SdpTest, WithoutTheRecordThePhoneDoesNotConnect) {
  sim::VirtualRadio radio;
  usb_radio_.plug();  // a radio, but no service: no record
  auto phone = Phone();
  radio.add(phone.get());
  phone->start();
  // The result can go unchecked: after a timeout the lookup would still be kAsking and fail the
  // next line.
  platform::run_until([&] { return phone->lookup() != sim::AvdtpRemote::Lookup::kAsking; }, platform::seconds(5));
  EXPECT_EQ(sim::AvdtpRemote::Lookup::kNoRecord, phone->lookup());
  platform::run_until_idle();
  // Counted once the radio is idle, so the channel used for the lookup must be gone as well.
  EXPECT_EQ(0u, radio.channel_count(phone->identity().address));
  radio.remove(phone.get());
}

}  // namespace
