// The render endpoint of a source-role device as the OS's audio framework and
// engine see it: its filters and physical connection, the jack and one-shot
// properties of the topology filter, the wave filter's properties, and the
// WaveRT render stream with its pacing and hand-off.
#include <cstring>

#include "driver/core/a2dp_adapter.h"
#include "driver/core/a2dp_device.h"
#include "driver/core/trace.h"
#include "platform/kernel/pool.h"
#include "platform/portcls/audio_engine.h"
#include "tests/core/core_fixture.h"
#include "tools/cvnsim/pc_view.h"

namespace core_test {
namespace {

using platform::portcls::Filter;
using platform::portcls::PropertyReply;

// Builds raw property requests and stream formats, sends them to the driver's two filters through
// the simulated audio framework, and compares status, returned size and octets. Pairing leaves the
// topology filter alone; its one-shot connect, answered by the scripted headset, opens the link
// and adds the wave filter, on which the later fixtures open pins and run streams. Time moves when
// a test advances it, so pacing can be checked to the tick. PCM that leaves a stream is read back
// from the source path's trace, so captures must start before the writes and are emptied between
// steps.
Bytes Instance(uint32_t pin, size_t size = 8) {
  Bytes b(size, 0);
  std::memcpy(b.data(), &pin, std::min<size_t>(size, 4));
  return b;
}

// The endpoint's format: 16-bit stereo PCM, extensible.
KSDATAFORMAT_WAVEFORMATEXTENSIBLE RenderFormat(ULONG rate = 44100) {
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE f{};
  // The whole structure is 104 octets, a 64-octet KSDATAFORMAT and a 40-octet
  // WAVEFORMATEXTENSIBLE; the size cases below turn on that number. The sample size of 4 is one
  // stereo frame.
  f.DataFormat = {sizeof(f), 0, 4, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
                  KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
  // The byte rate and block size follow from the frame: two channels of 16 bits are 4 octets, so
  // 44100 Hz gives 176400 octets a second.
  f.WaveFormatExt.Format = {WAVE_FORMAT_EXTENSIBLE, 2, rate, rate * 4, 4, 16, WAVEFORMATEXTENSIBLE_EXTRA};
  f.WaveFormatExt.Samples.wValidBitsPerSample = 16;
  f.WaveFormatExt.dwChannelMask = KSAUDIO_SPEAKER_STEREO;
  f.WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  return f;
}

Bytes Raw(const void* p, size_t n) { return Bytes(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n); }

// One signal-processing-mode attribute as a list carries it.
struct Attribute {
  // The size the attribute claims. WithAttributes writes 40 octets for each one whatever is given
  // here, so a case can lie about it.
  uint32_t size;
  GUID id;
  GUID mode;
};

// The format followed by an attribute list with the header and attributes given.
Bytes WithAttributes(uint32_t list_size, uint32_t count, const std::vector<Attribute>& attributes) {
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE f = RenderFormat();
  // This flag is what announces that a list follows the format; without it the octets behind the
  // structure would have no meaning.
  f.DataFormat.Flags |= KSDATAFORMAT_ATTRIBUTES;
  Bytes b = Raw(&f, sizeof(f));
  // The size counts the 8-octet header itself, and neither number is checked against the
  // attributes, so that the cases can contradict them.
  const KSMULTIPLE_ITEM header{list_size, count};
  const Bytes h = Raw(&header, sizeof(header));
  b.insert(b.end(), h.begin(), h.end());
  for (const Attribute& a : attributes) {
    // 24 octets of attribute header and a 16-octet mode GUID, 40 together.
    KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE m{{a.size, 0, a.id}, a.mode};
    const Bytes x = Raw(&m, sizeof(m));
    b.insert(b.end(), x.begin(), x.end());
  }
  // Zero-fills up to the claimed list size and never cuts. One mode with a claim of 48 gives 104 +
  // 8 + 40 = 152 octets and needs no fill; a claim of 4 keeps all 152. The buffer is thus never
  // shorter than the list says, and the refusal has to come from the walk over the list.
  b.resize(std::max<size_t>(b.size(), sizeof(f) + list_size), 0);
  return b;
}

Bytes ModeFormat(const GUID& mode) {
  // The 8-octet list header and one attribute of 40.
  return WithAttributes(8 + 40, 1, {{40, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE, mode}});
}

class RenderEndpointTest : public CoreTest {
 protected:
  PDEVICE_OBJECT Headset() { return Device(kHeadset, Role::kSource); }
  // Looked up afresh at each call, as are the wave filter and the device: filters come and go with
  // the link, so a kept handle could outlive its filter.
  Filter Topology() { return platform::portcls::find_filter(Headset(), u"TopologySpeaker"); }
  Filter Wave() { return platform::portcls::find_filter(Headset(), u"WaveSpeaker"); }
  std::vector<std::u16string> FilterNames() {
    std::vector<std::u16string> names;
    for (const auto& f : platform::portcls::filters()) names.push_back(f.name);
    return names;
  }
  PropertyReply OneShot(bool connect, ULONG verb = KSPROPERTY_TYPE_GET) {
    // A one-shot carries no pin instance and no value; the request itself is the command.
    return platform::portcls::property(Topology(), KSPROPSETID_BtAudio,
                                       connect ? KSPROPERTY_ONESHOT_RECONNECT : KSPROPERTY_ONESHOT_DISCONNECT, verb, {},
                                       0);
  }
  // The PC connects at the one-shot "connect" and the headset answers up to the open stream.
  sim::ScriptedRemote& OpenStream() {
    // The one-shot succeeds before the headset has answered anything. The first run to idle lets
    // the PC's connection reach the remote so that there is something to answer; the second lets
    // the driver act on the opened stream and add the wave filter.
    sim::ScriptedRemote& headset = PairedHeadset();
    EXPECT_EQ(STATUS_SUCCESS, OneShot(true).status);
    platform::run_until_idle();
    AnswerToOpen(headset);
    platform::run_until_idle();
    return headset;
  }
  KSJACK_DESCRIPTION DeviceJack() {
    // Pin 1 of the topology filter is the one with the jack. The reply is an 8-octet
    // KSMULTIPLE_ITEM and a 28-octet description, 36 in all.
    PropertyReply r = platform::portcls::property(Topology(), KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION,
                                                  KSPROPERTY_TYPE_GET, Instance(1), 36);
    KSJACK_DESCRIPTION jack{};
    EXPECT_EQ(STATUS_SUCCESS, r.status);
    // The description starts behind the 8-octet header. After a failed request the result stays
    // zeroed and reads as not connected, so the status check above is what tells the two apart.
    if (r.value.size() >= 36) std::memcpy(&jack, r.value.data() + 8, sizeof(jack));
    return jack;
  }
};

TEST_F(RenderEndpointTest, StartLeavesTheTopologyFilterAloneAfterCreatingBoth) {
  PairedHeadset();
  EXPECT_EQ(std::vector<std::u16string>{u"TopologySpeaker"}, FilterNames());
  EXPECT_TRUE(platform::audio::endpoints().empty());
  // The wave filter's interface was registered, with its packet-size constraints, and is disabled again.
  const auto links = platform::devif::list(KSCATEGORY_AUDIO, false);
  const auto present = platform::devif::list(KSCATEGORY_AUDIO, true);
  ASSERT_EQ(2u, links.size());
  ASSERT_EQ(1u, present.size());
  EXPECT_NE(std::u16string::npos, present[0].find(u"TopologySpeaker"));
  // The order of the list is not relied on: whichever link is not the enabled one is the wave
  // filter's.
  const std::u16string wave_link = links[0] == present[0] ? links[1] : links[0];
  EXPECT_NE(std::u16string::npos, wave_link.find(u"WaveSpeaker"));
  DEVPROPTYPE type = 0;
  const GUID key = {0x13E004D6, 0xB066, 0x43BD, {0x91, 0x3B, 0xA4, 0x15, 0xCD, 0x13, 0xDA, 0x87}};
  const auto constraints = platform::portcls::interface_property(wave_link, key, 2, &type);
  ASSERT_TRUE(constraints);
  EXPECT_EQ(DEVPROP_TYPE_BINARY, type);
  // 16 octets of head and two mode records of 24 each: 16 + 2 * 24 = 64. The check below covers
  // the head alone.
  ASSERT_EQ(64u, constraints->size());
  const uint32_t head[4] = {10000, 3, 0, 2};  // 1 ms, alignment, reserved, two modes
  EXPECT_EQ(0, std::memcmp(head, constraints->data(), sizeof(head)));
  EXPECT_EQ(0u, DeviceJack().IsConnected);
}

TEST_F(RenderEndpointTest, OpenAddsTheWaveFilterLinkedToTheTopologyAndCloseDropsIt) {
  sim::ScriptedRemote& headset = OpenStream();
  // The checks below describe the endpoint of an open link, so stop here if the scripted answers
  // did not get that far.
  ASSERT_EQ(A2DP_STATE_OPEN, cvnsim::RoleState(*world_, kHeadset, A2DP_ROLE_SOURCE));
  EXPECT_EQ((std::vector<std::u16string>{u"TopologySpeaker", u"WaveSpeaker"}), FilterNames());
  const auto connections = platform::portcls::connections();
  ASSERT_EQ(1u, connections.size());
  // Audio flows from the wave filter's bridge pin 1 into the topology filter's pin 0.
  EXPECT_EQ(u"WaveSpeaker", connections[0].from);
  EXPECT_EQ(1u, connections[0].from_pin);
  EXPECT_EQ(u"TopologySpeaker", connections[0].to);
  EXPECT_EQ(0u, connections[0].to_pin);
  // The engine's endpoint exists from here on: it takes both filters and the connection between
  // them, and after the start alone the list was empty.
  const auto endpoints = platform::audio::endpoints();
  ASSERT_EQ(1u, endpoints.size());
  KSJACK_DESCRIPTION jack{};
  ASSERT_EQ(STATUS_SUCCESS, platform::audio::read_jack(endpoints[0], &jack));
  EXPECT_EQ(1, jack.IsConnected);
  EXPECT_EQ(KSAUDIO_SPEAKER_STEREO, jack.ChannelMapping);
  EXPECT_EQ(eGeoLocNotApplicable, jack.GeoLocation);

  // A second add while both filters exist changes nothing.
  sim::world::World::on_platform(
      [&] {
        PUNKNOWN t = nullptr, w = nullptr;
        // Given existing filters, the call still succeeds and returns both interfaces, each with a
        // reference for the caller.
        EXPECT_EQ(STATUS_SUCCESS, A2dpGetDeviceContext(Headset())->Adapter->AddEndpoint(nullptr, &A2dpRenderEndpoint,
                                                                                          nullptr, &t, &w));
        // A failed ASSERT leaves just the lambda, so the checks after it still run.
        ASSERT_NE(nullptr, t);
        ASSERT_NE(nullptr, w);
        // The references have to be given back here, or the filters would outlive the removal and
        // the counts at the end would not reach zero.
        t->Release();
        w->Release();
      },
      "second add");
  EXPECT_EQ(2u, FilterNames().size());
  EXPECT_EQ(1u, platform::portcls::connections().size());

  // The headset drops the media channel first and then signalling, which takes the link down from
  // the remote's side.
  headset.close(Kind::kMedia);
  headset.close(Kind::kSignalling);
  platform::run_until_idle();
  EXPECT_EQ(std::vector<std::u16string>{u"TopologySpeaker"}, FilterNames());
  EXPECT_TRUE(platform::portcls::connections().empty());
  EXPECT_EQ(0u, DeviceJack().IsConnected);
  // The topology filter belongs to the device and not to the link, so it goes with the removal.
  // The two counts then show that no adapter or miniport object is held by a forgotten reference.
  world_->remove(kHeadset, Role::kSource);
  EXPECT_TRUE(FilterNames().empty());
  EXPECT_EQ(0, AudioAdapterCount());
  EXPECT_EQ(0, EndpointMiniportCount());
}

struct PropertyCase {
  const char* name;
  ULONG id;
  ULONG verb;
  // The octets that follow the property header: the pin number, or fewer octets to test the length
  // check.
  Bytes instance;
  ULONG value_size;
  NTSTATUS status;
  // The size the driver reports, checked on refusals as well. A size query reports the size
  // needed, while most refusals leave the size that was offered: 35 in, 35 back.
  ULONG returned;
};

class JackPropertyTest : public RenderEndpointTest, public testing::WithParamInterface<PropertyCase> {};

TEST_P(JackPropertyTest, AnswersBySizeAndVerb) {
  // Pairing is enough: the topology filter answers without an open link.
  PairedHeadset();
  const PropertyCase& c = GetParam();
  const PropertyReply r =
      platform::portcls::property(Topology(), KSPROPSETID_Jack, c.id, c.verb, c.instance, c.value_size);
  EXPECT_EQ(c.status, r.status);
  EXPECT_EQ(c.returned, r.returned);
  if (c.id == KSPROPERTY_JACK_DESCRIPTION2 && r.status == STATUS_SUCCESS) {
    // Header and description in one: 16 octets in all, one item, no device state, and the
    // presence-detect capability.
    const uint32_t expected[4] = {16, 1, 0, JACKDESC2_PRESENCE_DETECT_CAPABILITY};
    EXPECT_EQ(0, std::memcmp(expected, r.value.data(), 16));
  }
  if (c.verb == KSPROPERTY_TYPE_BASICSUPPORT && r.status == STATUS_SUCCESS) {
    uint32_t flags = 0;
    std::memcpy(&flags, r.value.data(), 4);
    // KSPROPERTY_TYPE_GET (0x1) and KSPROPERTY_TYPE_BASICSUPPORT (0x200); the set bit is absent,
    // in line with the NoGet case.
    EXPECT_EQ(0x201u, flags);
  }
}

constexpr ULONG kGet = KSPROPERTY_TYPE_GET, kSet = KSPROPERTY_TYPE_SET, kBasic = KSPROPERTY_TYPE_BASICSUPPORT;
constexpr ULONG kJack = KSPROPERTY_JACK_DESCRIPTION, kJack2 = KSPROPERTY_JACK_DESCRIPTION2;

// A get passes from size query to too short to success at 36 octets for the first description and
// 16 for the second, and a larger buffer still returns 36. Basic support has two forms: 40 octets
// hold a whole KSPROPERTY_DESCRIPTION, 4 to 39 get the access flags alone, and fewer than 4 are
// refused with 0 returned. A pin number needs four octets, so an instance of three is refused like
// a missing one.
INSTANTIATE_TEST_SUITE_P(
    Cases, JackPropertyTest,
    testing::Values(PropertyCase{"SizeQuery", kJack, kGet, Instance(1), 0, STATUS_BUFFER_OVERFLOW, 36},
                    PropertyCase{"Short", kJack, kGet, Instance(1), 35, STATUS_BUFFER_TOO_SMALL, 35},
                    PropertyCase{"NoGet", kJack, kSet, Instance(1), 36, STATUS_INVALID_DEVICE_REQUEST, 36},
                    PropertyCase{"Get", kJack, kGet, Instance(1), 64, STATUS_SUCCESS, 36},
                    PropertyCase{"PinWithoutJack", kJack, kGet, Instance(0), 36, STATUS_INVALID_DEVICE_REQUEST, 36},
                    PropertyCase{"PinBeyondTheFilter", kJack, kGet, Instance(2), 36, STATUS_INVALID_DEVICE_REQUEST, 36},
                    PropertyCase{"InstanceOfThreeOctets", kJack, kGet, Instance(1, 3), 36,
                                 STATUS_INVALID_DEVICE_REQUEST, 36},
                    PropertyCase{"NoInstance", kJack, kGet, Bytes{}, 36, STATUS_INVALID_DEVICE_REQUEST, 36},
                    PropertyCase{"BasicSupportWhole", kJack, kBasic, Instance(1), 40, STATUS_SUCCESS, 40},
                    PropertyCase{"BasicSupportFlagsOnly", kJack, kBasic, Instance(1), 39, STATUS_SUCCESS, 4},
                    PropertyCase{"BasicSupportTooShort", kJack, kBasic, Instance(1), 3, STATUS_BUFFER_TOO_SMALL, 0},
                    PropertyCase{"SecondSizeQuery", kJack2, kGet, Instance(1), 0, STATUS_BUFFER_OVERFLOW, 16},
                    PropertyCase{"SecondShort", kJack2, kGet, Instance(1), 15, STATUS_BUFFER_TOO_SMALL, 15},
                    PropertyCase{"SecondGet", kJack2, kGet, Instance(1), 16, STATUS_SUCCESS, 16},
                    PropertyCase{"NotInTheTable", 3, kGet, Instance(1), 36, STATUS_NOT_FOUND, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RenderEndpointTest, OneShotReconnectWhileConfiguredStartsNoSecondAttempt) {
  sim::ScriptedRemote& headset = PairedHeadset();
  ASSERT_EQ(STATUS_SUCCESS, OneShot(true).status);
  platform::run_until_idle();
  // The handshake is answered by hand and stopped once the configuration is accepted, to hold the
  // link in the configured state. AnswerToOpen would run past it.
  int label = Command(headset, kDiscover);
  Accept(headset, label, kDiscover, {0x04, 0x08});
  label = Command(headset, kGetCapabilities);
  Accept(headset, label, kGetCapabilities, {0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0xFF, 0xFF, 0x02, 0x35});
  label = Command(headset, kSetConfiguration);
  Accept(headset, label, kSetConfiguration);
  ASSERT_EQ(A2DP_STATE_CONFIGURED, cvnsim::RoleState(*world_, kHeadset, A2DP_ROLE_SOURCE));
  // Asking again in the middle of an attempt is a success for the caller but must not disturb the
  // attempt.
  EXPECT_EQ(STATUS_SUCCESS, OneShot(true).status);
  platform::run_until_idle();
  // The attempt goes on with its OPEN; nothing starts over.
  Command(headset, kOpen);
  // No second DISCOVER is waiting, and the count below shows that no second channel was opened.
  EXPECT_EQ(0u, headset.pending(Kind::kSignalling));
  EXPECT_EQ(1u, headset.pc_opens());
}

TEST_F(RenderEndpointTest, OneShotsNeedGetAndAnswerBasicSupport) {
  PairedHeadset();
  // A one-shot acts on a get; a set is refused in both directions and starts nothing.
  EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, OneShot(true, kSet).status);
  EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, OneShot(false, kSet).status);
  const PropertyReply basic = platform::portcls::property(Topology(), KSPROPSETID_BtAudio,
                                                          KSPROPERTY_ONESHOT_DISCONNECT, kBasic, {}, 40);
  EXPECT_EQ(STATUS_SUCCESS, basic.status);
  EXPECT_EQ(40u, basic.returned);
  EXPECT_EQ(STATUS_SUCCESS, OneShot(false).status);  // nothing to disconnect: still a success
}

class Prefer48Test : public RenderEndpointTest {
 protected:
  sim::world::Options WorldOptions() override {
    // Given through the world's options, so that the setting is in place before the driver reads
    // it. AutoConnect is off because the test starts the connection itself.
    return sim::world::Options{false, {{"AutoConnect", 0}, {"Prefer48kHz", 1}}, "", 0};
  }
};

TEST_F(Prefer48Test, TheRenderPinOffers48000HzOnly) {
  // The wave filter whose descriptor is read below does not exist before the stream is open.
  OpenStream();
  const PCFILTER_DESCRIPTOR* d = platform::portcls::descriptor(Wave());
  ASSERT_NE(nullptr, d);
  // The range table is typed as the general KSDATARANGE; an audio pin's entry is the larger
  // KSDATARANGE_AUDIO, hence the cast. Equal minimum and maximum leave a single rate.
  const auto* range = reinterpret_cast<const KSDATARANGE_AUDIO*>(d->Pins[0].KsPinDescriptor.DataRanges[0]);
  EXPECT_EQ(48000u, range->MinimumSampleFrequency);
  EXPECT_EQ(48000u, range->MaximumSampleFrequency);
  const auto f48 = RenderFormat(48000), f44 = RenderFormat(44100);
  // The descriptor is just what is offered; the proposals check that the driver decides by the
  // same rate, accepting 48000 Hz and refusing 44100 Hz.
  EXPECT_EQ(STATUS_SUCCESS, platform::portcls::property(Wave(), KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT,
                                                        kSet, Instance(0), sizeof(f48), Raw(&f48, sizeof(f48)))
                                .status);
  EXPECT_EQ(STATUS_NO_MATCH, platform::portcls::property(Wave(), KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT,
                                                         kSet, Instance(0), sizeof(f44), Raw(&f44, sizeof(f44)))
                                 .status);
}

TEST_F(RenderEndpointTest, AFormatOf48000HzAt44100HzFindsNoMatch) {
  OpenStream();
  const auto f48 = RenderFormat(48000);
  EXPECT_EQ(STATUS_NO_MATCH, platform::portcls::property(Wave(), KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT,
                                                         kSet, Instance(0), sizeof(f48), Raw(&f48, sizeof(f48)))
                                 .status);
  std::unique_ptr<platform::portcls::Pin> pin;
  // The same format has to fail when a pin is opened and not just when it is proposed, since an
  // engine may open without proposing first.
  EXPECT_EQ(STATUS_NO_MATCH, platform::portcls::open_pin(Wave(), 0, Raw(&f48, sizeof(f48)), false, &pin));
}

struct WavePropertyCase {
  const char* name;
  // The set is part of the case because one table covers two property sets; the id has a meaning
  // within its set alone.
  const GUID* set;
  ULONG id;
  ULONG verb;
  Bytes instance;
  ULONG value_size;
  NTSTATUS status;
  ULONG returned;
};

class WavePropertyTest : public RenderEndpointTest, public testing::WithParamInterface<WavePropertyCase> {};

TEST_P(WavePropertyTest, AnswersBySizeAndVerb) {
  // The wave filter exists while the link is open, so each case needs the open stream first.
  OpenStream();
  const WavePropertyCase& c = GetParam();
  const auto format = RenderFormat();
  const PropertyReply r = platform::portcls::property(Wave(), *c.set, c.id, c.verb, c.instance, c.value_size,
                                                      Raw(&format, sizeof(format)));
  EXPECT_EQ(c.status, r.status);
  EXPECT_EQ(c.returned, r.returned);
  // Among the cases, id 0 with a get is the effects list.
  if (c.id == 0 && r.status == STATUS_SUCCESS && c.verb == kGet) {
    // The list is an 8-octet header and two GUIDs: 8 + 2 * 16 = 40 octets, two items.
    const uint32_t head[2] = {40, 2};
    EXPECT_EQ(0, std::memcmp(head, r.value.data(), 8));
  }
}

const GUID* const kPinSet = &KSPROPSETID_Pin;
const GUID* const kEffectsSet = &KSPROPSETID_AudioEffectsDiscovery;
constexpr ULONG kProposed = KSPROPERTY_PIN_PROPOSEDATAFORMAT;

// Here the instance is the pin number and four more octets, and all eight are needed: 7 are
// refused for the format and 4 for the effects. The bridge pin 1 exists but takes no format, so it
// answers not supported, while pin 2 is beyond the filter and is an invalid parameter. As with the
// jack, size queries report the size needed (104 or 40) and refusals keep the size offered.
INSTANTIATE_TEST_SUITE_P(
    Cases, WavePropertyTest,
    testing::Values(
        WavePropertyCase{"ProposedSizeQuery", kPinSet, kProposed, kSet, Instance(0), 0, STATUS_BUFFER_OVERFLOW, 104},
        WavePropertyCase{"ProposedShort", kPinSet, kProposed, kSet, Instance(0), 103, STATUS_BUFFER_TOO_SMALL, 103},
        WavePropertyCase{"ProposedWithoutSet", kPinSet, kProposed, kGet, Instance(0), 104,
                         STATUS_INVALID_DEVICE_REQUEST, 104},
        WavePropertyCase{"ProposedAccepted", kPinSet, kProposed, kSet, Instance(0), 104, STATUS_SUCCESS, 104},
        WavePropertyCase{"ProposedOnTheBridgePin", kPinSet, kProposed, kSet, Instance(1), 104, STATUS_NOT_SUPPORTED,
                         104},
        WavePropertyCase{"ProposedPinBeyond", kPinSet, kProposed, kSet, Instance(2), 104, STATUS_INVALID_PARAMETER,
                         104},
        WavePropertyCase{"ProposedShortInstance", kPinSet, kProposed, kSet, Instance(0, 7), 104,
                         STATUS_INVALID_PARAMETER, 104},
        WavePropertyCase{"ProposedBasicSupport", kPinSet, kProposed, kBasic, Instance(0), 4, STATUS_SUCCESS, 4},
        WavePropertyCase{"EffectsSizeQuery", kEffectsSet, 0, kGet, Instance(0), 0, STATUS_BUFFER_OVERFLOW, 40},
        WavePropertyCase{"EffectsShort", kEffectsSet, 0, kGet, Instance(0), 39, STATUS_BUFFER_TOO_SMALL, 39},
        WavePropertyCase{"EffectsList", kEffectsSet, 0, kGet, Instance(0), 40, STATUS_SUCCESS, 40},
        WavePropertyCase{"EffectsShortInstance", kEffectsSet, 0, kGet, Instance(0, 4), 40, STATUS_INVALID_PARAMETER,
                         40},
        WavePropertyCase{"EffectsWithoutGet", kEffectsSet, 0, kSet, Instance(0), 40, STATUS_INVALID_DEVICE_REQUEST,
                         40}),
    [](const auto& info) { return std::string(info.param.name); });

// A render stream on the open endpoint, run by the test as the audio engine
// would; the headset leaves the PC's START unanswered, so every hand-off
// reaches the source path while it is not streaming and is traced there.
class RenderStreamTest : public RenderEndpointTest {
 protected:
  void SetUp() override {
    RenderEndpointTest::SetUp();
    // Has to be in the registry before OpenStream pairs the headset and so loads the driver, which
    // reads its parameters then.
    if (DoNotCreateDataFiles()) {
      platform::registry::set_dword(platform::registry::kDriverServiceKey + u"\\Parameters", u"DoNotCreateDataFiles",
                                    1);
    }
    // Covers both sources the helpers read: the source path's hand-offs for Pieces and the
    // stream's state changes for States. It starts before the stream opens, so no state change is
    // missed.
    trace_ = std::make_unique<platform::trace::Capture>(TRACE_A2DP | TRACE_WAVERT_STREAM, TRACE_LEVEL_VERBOSE);
    OpenStream();
    // A synchronization event stays signalled until a wait takes it. The tests just read its
    // state, so one signal remains visible.
    KeInitializeEvent(&event_, SynchronizationEvent, FALSE);
  }
  void TearDown() override {
    // Pins are closed while the world and its filters still exist; the base class then takes the
    // world down, and after that no stream allocation may be left.
    pins_.clear();
    trace_.reset();
    RenderEndpointTest::TearDown();
    EXPECT_EQ(0u, platform::pool::live_blocks(A2DP_STREAM_TAG));
  }
  // Asked during SetUp and not in the constructor, so a derived fixture's answer is the one used.
  virtual bool DoNotCreateDataFiles() { return false; }

  platform::portcls::Pin* Open(const Bytes& format, NTSTATUS expected = STATUS_SUCCESS, bool capture = false) {
    std::unique_ptr<platform::portcls::Pin> pin;
    // A refusal is an expected result here, so the status is compared and not asserted; a refused
    // open then returns null.
    EXPECT_EQ(expected, platform::portcls::open_pin(Wave(), 0, format, capture, &pin));
    if (!pin) return nullptr;
    // The fixture owns the pin; the pointer returned is good until pins_ is cleared.
    pins_.push_back(std::move(pin));
    return pins_.back().get();
  }
  platform::portcls::Pin* OpenWithBuffer(ULONG notifications, ULONG size) {
    const auto f = RenderFormat();
    platform::portcls::Pin* pin = Open(Raw(&f, sizeof(f)));
    if (pin == nullptr) return nullptr;
    PVOID va = nullptr;
    ULONG actual = 0;
    EXPECT_EQ(STATUS_SUCCESS, pin->allocate_buffer_with_notification(notifications, size, &va, &actual));
    buffer_ = static_cast<uint8_t*>(va);
    // The driver may round the size down to whole frames, so the actual size can be smaller than
    // the one asked for.
    size_ = actual;
    // Each pin opened this way has the event registered already; a test that registers it again
    // makes a second registration.
    EXPECT_EQ(STATUS_SUCCESS, pin->register_notification_event(&event_));
    return pin;
  }
  static NTSTATUS State(platform::portcls::Pin* pin, KSSTATE state) {
    NTSTATUS status = STATUS_SUCCESS;
    // The state is set inside on_platform, which has run the lambda by the time it returns, so the
    // status can be handed back at once.
    sim::world::World::on_platform([&] { status = pin->set_state(state); }, "set state");
    return status;
  }
  // The last argument is the number of valid octets in the packet and matters with the
  // end-of-stream flag.
  static NTSTATUS Write(platform::portcls::Pin* pin, ULONG packet, ULONG flags = 0, ULONG eos = 0) {
    NTSTATUS status = STATUS_SUCCESS;
    sim::world::World::on_platform([&] { status = pin->set_write_packet(packet, flags, eos); }, "write packet");
    return status;
  }
  static ULONG Count(platform::portcls::Pin* pin) {
    ULONG count = 0;
    EXPECT_EQ(STATUS_SUCCESS, pin->get_packet_count(&count));
    return count;
  }
  // The PCM octets each hand-off gave the source path, in order.
  std::vector<unsigned> Pieces() {
    std::vector<unsigned> out;
    for (const auto& r : trace_->records()) {
      unsigned n = 0;
      // Depends on the function name and wording of the source path's trace line. If either
      // changes, no line matches and every expected list of pieces comes back empty.
      if (r.function == "IntakeLocked" && std::sscanf(r.text.c_str(), "%u PCM octets dropped: not streaming", &n) == 1) {
        out.push_back(n);
      }
    }
    // Emptying the capture makes each call cover what was handed on since the one before, so tests
    // also call it just to discard earlier pieces. State changes are dropped along with them.
    trace_->clear();
    return out;
  }

  std::unique_ptr<platform::trace::Capture> trace_;
  std::vector<std::unique_ptr<platform::portcls::Pin>> pins_;
  // Registered by address with the streams, so it has to outlive them; TearDown closes the pins
  // first.
  KEVENT event_;
  uint8_t* buffer_ = nullptr;
  ULONG size_ = 0;
};

TEST_F(RenderStreamTest, TwoNotificationsOf1920OctetsPaceAt5MsWith960OctetPackets) {
  // 1920 octets in two packets are 960 each, or 240 frames. At 176400 octets a second that is 5.44
  // ms, and the timer runs at the whole 5 ms.
  platform::portcls::Pin* pin = OpenWithBuffer(2, 1920);
  ASSERT_NE(nullptr, pin);
  EXPECT_EQ(1920u, size_);
  ASSERT_EQ(STATUS_SUCCESS, State(pin, KSSTATE_PAUSE));
  EXPECT_EQ(STATUS_SUCCESS, Write(pin, 0));  // pre-written while paused
  ASSERT_EQ(STATUS_SUCCESS, State(pin, KSSTATE_RUN));
  // 10000 units of 100 ns are 1 ms. The finer resolution is requested while the stream runs and
  // given up at the pause below.
  EXPECT_EQ(10000u, platform::kernel::requested_timer_resolution());
  // The first expiry two periods after RUN, then one a period.
  platform::advance(platform::ms(10) - 1);
  EXPECT_EQ(0u, Count(pin));
  EXPECT_EQ(0, KeReadStateEvent(&event_));
  platform::advance(1);
  EXPECT_EQ(1u, Count(pin));
  EXPECT_EQ(1, KeReadStateEvent(&event_));
  platform::advance(platform::ms(5));
  EXPECT_EQ(2u, Count(pin));
  // Each accepted packet hands on one packet of 960 octets.
  Pieces();
  // With the count at 2 the packet expected is the next one, 3.
  EXPECT_EQ(STATUS_SUCCESS, Write(pin, 3));
  EXPECT_EQ(std::vector<unsigned>{960}, Pieces());
  KSAUDIO_PRESENTATION_POSITION position{};
  ASSERT_EQ(STATUS_SUCCESS, pin->get_presentation_position(&position));
  // 960 octets / 4 per frame = 240 frames, one packet. The one written while paused has not moved
  // the position.
  EXPECT_EQ(240u, position.u64PositionInBlocks);
  ASSERT_EQ(STATUS_SUCCESS, State(pin, KSSTATE_PAUSE));
  EXPECT_EQ(0u, platform::kernel::requested_timer_resolution());
  platform::advance(platform::ms(20));
  EXPECT_EQ(2u, Count(pin));  // the timer stopped
}

struct WriteCase {
  const char* name;
  int offset;  // from the packet count
  NTSTATUS status;
};

class WritePacketTest : public RenderStreamTest, public testing::WithParamInterface<WriteCase> {};

TEST_P(WritePacketTest, IsCheckedAgainstThePacketCount) {
  // Packets of 1764 octets are 441 frames, exactly 10 ms, so the first expiry comes at 20 ms with
  // the count at 1.
  platform::portcls::Pin* pin = OpenWithBuffer(2, 1764 * 2);
  ASSERT_NE(nullptr, pin);
  ASSERT_EQ(STATUS_SUCCESS, State(pin, KSSTATE_PAUSE));
  ASSERT_EQ(STATUS_SUCCESS, Write(pin, 0));
  ASSERT_EQ(STATUS_SUCCESS, State(pin, KSSTATE_RUN));
  platform::advance(platform::ms(20));
  ASSERT_EQ(1u, Count(pin));
  Pieces();
  // With the count at 1, the offsets give packet 0 (already past), packet 2 (the one expected) and
  // packet 3 (one too far ahead).
  EXPECT_EQ(GetParam().status, Write(pin, 1 + GetParam().offset));
  // Late or early, the call still hands on its one packet.
  EXPECT_EQ(std::vector<unsigned>{1764}, Pieces());
}

INSTANTIATE_TEST_SUITE_P(Cases, WritePacketTest,
                         testing::Values(WriteCase{"Late", -1, STATUS_DATA_LATE_ERROR},
                                         WriteCase{"Expected", 1, STATUS_SUCCESS},
                                         WriteCase{"Early", 2, STATUS_DATA_OVERRUN}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RenderStreamTest, APacketStraddlingTheBufferEndIsHandedOnInTwoPieces) {
  // 1926 octets in three packets: rounded to whole frames, 1924 octets of
  // three 641-octet packets, so the fourth begins one octet before the end.
  platform::portcls::Pin* pin = OpenWithBuffer(3, 1926);
  ASSERT_NE(nullptr, pin);
  EXPECT_EQ(1924u, size_);
  ASSERT_EQ(STATUS_SUCCESS, State(pin, KSSTATE_PAUSE));
  ASSERT_EQ(STATUS_SUCCESS, Write(pin, 0));
  ASSERT_EQ(STATUS_SUCCESS, State(pin, KSSTATE_RUN));
  Pieces();
  for (ULONG i = 0; i < 4; ++i) {
    // 641 octets last 3.63 ms, cut to a 3 ms period. The first expiry takes two periods, 6 ms, and
    // the others one each.
    platform::advance(platform::ms(i == 0 ? 6 : 3));
    // One above the count is the packet expected, so all four writes succeed, with packets 2 to 5.
    EXPECT_EQ(STATUS_SUCCESS, Write(pin, Count(pin) + 1));
  }
  // The packets start at octets 0, 641, 1282 and 1923. The last has one octet before the end at
  // 1924, and its other 640 come from the start of the buffer.
  EXPECT_EQ((std::vector<unsigned>{641, 641, 641, 1, 640}), Pieces());
}

TEST_F(RenderStreamTest, EndOfStreamEndsTheWritesAndALongerEndIsRefused) {
  platform::portcls::Pin* pin = OpenWithBuffer(2, 1920);
  ASSERT_NE(nullptr, pin);
  ASSERT_EQ(STATUS_SUCCESS, State(pin, KSSTATE_PAUSE));
  // A packet holds 960 octets, so an end of 961 cannot lie within it. The refusal leaves the
  // stream as it was: the same packet with a valid end is accepted next.
  EXPECT_EQ(STATUS_INVALID_PARAMETER, Write(pin, 0, KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM, 961));
  EXPECT_EQ(STATUS_SUCCESS, Write(pin, 0, KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM, 100));
  // Once an end has been accepted, the stream takes no more packets, not even one with the same
  // number.
  EXPECT_EQ(STATUS_INVALID_DEVICE_STATE, Write(pin, 0));
}

class NoDataFilesTest : public RenderStreamTest {
 protected:
  bool DoNotCreateDataFiles() override { return true; }
};

TEST_F(NoDataFilesTest, PositionsAdvanceButNoPcmIsHandedOn) {
  platform::portcls::Pin* pin = OpenWithBuffer(2, 1920);
  ASSERT_NE(nullptr, pin);
  ASSERT_EQ(STATUS_SUCCESS, State(pin, KSSTATE_PAUSE));
  ASSERT_EQ(STATUS_SUCCESS, Write(pin, 0));
  ASSERT_EQ(STATUS_SUCCESS, State(pin, KSSTATE_RUN));
  Pieces();
  platform::advance(platform::ms(10));
  // The count is 1 after the first expiry at 10 ms, so packet 2 is the one expected.
  EXPECT_EQ(STATUS_SUCCESS, Write(pin, 2));
  KSAUDIO_PRESENTATION_POSITION position{};
  ASSERT_EQ(STATUS_SUCCESS, pin->get_presentation_position(&position));
  // The same 240 frames as with hand-off enabled: the engine sees normal progress and cannot tell
  // that the PCM goes nowhere.
  EXPECT_EQ(240u, position.u64PositionInBlocks);
  EXPECT_TRUE(Pieces().empty());
}

TEST_F(RenderStreamTest, ASecondStreamInTheSameModeAndACaptureStreamAreRefused) {
  ASSERT_NE(nullptr, Open(ModeFormat(AUDIO_SIGNALPROCESSINGMODE_RAW)));
  // One stream for each mode: the raw mode's place is taken while the first pin is open.
  Open(ModeFormat(AUDIO_SIGNALPROCESSINGMODE_RAW), STATUS_INSUFFICIENT_RESOURCES);
  const auto f = RenderFormat();
  // Capture is turned down as not supported, a different answer from the lack of a free place
  // above.
  Open(Raw(&f, sizeof(f)), STATUS_NOT_SUPPORTED, true);
  // Another mode is a stream of its own.
  ASSERT_NE(nullptr, Open(ModeFormat(AUDIO_SIGNALPROCESSINGMODE_MEDIA)));
  // Closing the pins frees their places, so the raw mode can be opened again.
  pins_.clear();
  ASSERT_NE(nullptr, Open(ModeFormat(AUDIO_SIGNALPROCESSINGMODE_RAW)));
}

struct AttributeCase {
  const char* name;
  // What the list header claims, passed on as given; the attributes below need not agree with it.
  uint32_t list_size;
  uint32_t count;
  std::vector<Attribute> attributes;
  NTSTATUS status;
};

class AttributeListTest : public RenderStreamTest, public testing::WithParamInterface<AttributeCase> {};

TEST_P(AttributeListTest, IsWalkedWithinItsSize) {
  const AttributeCase& c = GetParam();
  // A plain format is accepted, so a refusal here comes from the attribute list alone.
  Open(WithAttributes(c.list_size, c.count, c.attributes), c.status);
}

const GUID kModeId = KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE;
const GUID kRaw = AUDIO_SIGNALPROCESSINGMODE_RAW;
// Some GUID that is neither the mode attribute nor a known mode; the cases use it in both places.
const GUID kOtherAttribute = KSDATAFORMAT_SUBTYPE_PCM;

// A list of 88 octets is 8 + 2 * 40, and of two modes the last counts: the first one's unknown
// mode does no harm. A list of 40 leaves 32 octets behind its header, too few for an attribute of
// 40. A list of 48 holds one attribute, so a count of 2 runs out at the second, and 0xFFFFFFFF has
// to stop at the same place, which a 32-bit product of count and size would miss by overflowing.
// An attribute of 24 has no room for its mode. A well-formed attribute of another kind is not
// supported, not invalid.
INSTANTIATE_TEST_SUITE_P(
    Cases, AttributeListTest,
    testing::Values(AttributeCase{"OneMode", 48, 1, {{40, kModeId, kRaw}}, STATUS_SUCCESS},
                    AttributeCase{"LastModeCounts", 88, 2, {{40, kModeId, kOtherAttribute}, {40, kModeId, kRaw}},
                                  STATUS_SUCCESS},
                    AttributeCase{"ModeOutsideTheSeven", 48, 1, {{40, kModeId, kOtherAttribute}},
                                  STATUS_INVALID_PARAMETER},
                    AttributeCase{"Empty", 8, 0, {}, STATUS_INVALID_PARAMETER},
                    AttributeCase{"HeaderShorterThanItself", 4, 1, {{40, kModeId, kRaw}}, STATUS_INVALID_PARAMETER},
                    AttributeCase{"AttributeOfHeaderSizeOnly", 48, 1, {{24, kModeId, kRaw}}, STATUS_INVALID_PARAMETER},
                    AttributeCase{"AttributeLongerThanTheList", 40, 1, {{40, kModeId, kRaw}}, STATUS_INVALID_PARAMETER},
                    AttributeCase{"CountBeyondTheList", 48, 2, {{40, kModeId, kRaw}}, STATUS_INVALID_PARAMETER},
                    AttributeCase{"HugeCount", 48, 0xFFFFFFFF, {{40, kModeId, kRaw}}, STATUS_INVALID_PARAMETER},
                    AttributeCase{"OtherAttribute", 48, 1, {{40, kOtherAttribute, kRaw}}, STATUS_NOT_SUPPORTED}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RenderStreamTest, AFormatWhoseListRunsPastItsOctetsNeverReachesTheDriver) {
  // 152 octets by its own sizes, of which 151 are passed on.
  Bytes format = ModeFormat(kRaw);
  format.pop_back();  // one octet short of what its sizes claim
  Open(format, STATUS_INVALID_PARAMETER);
}

TEST_F(RenderStreamTest, AnEventRegisteredTwiceEndsRegistered) {
  platform::portcls::Pin* pin = OpenWithBuffer(2, 1920);
  ASSERT_NE(nullptr, pin);
  // OpenWithBuffer has registered the event already. The second attempt fails and takes the first
  // registration with it, which is why the unregister below finds nothing.
  EXPECT_EQ(STATUS_UNSUCCESSFUL, pin->register_notification_event(&event_));
  EXPECT_EQ(STATUS_NOT_FOUND, pin->unregister_notification_event(&event_));
  ASSERT_EQ(STATUS_SUCCESS, State(pin, KSSTATE_PAUSE));
  ASSERT_EQ(STATUS_SUCCESS, Write(pin, 0));
  ASSERT_EQ(STATUS_SUCCESS, State(pin, KSSTATE_RUN));
  // Two periods of 5 ms, when the first expiry would signal a registered event.
  platform::advance(platform::ms(10));
  EXPECT_EQ(0, KeReadStateEvent(&event_));  // no registration is left to signal
}

TEST_F(RenderStreamTest, BuffersAreCheckedBeforeTheyAreMade) {
  const auto f = RenderFormat();
  platform::portcls::Pin* pin = Open(Raw(&f, sizeof(f)));
  ASSERT_NE(nullptr, pin);
  PVOID va = nullptr;
  ULONG actual = 0;
  // Zero notifications would leave no packet size to compute.
  EXPECT_EQ(STATUS_INVALID_PARAMETER, pin->allocate_buffer_with_notification(0, 1920, &va, &actual));
  // 1921 octets do not divide into three equal packets; 1926 do, and are accepted elsewhere
  // although they are not whole frames.
  EXPECT_EQ(STATUS_INVALID_PARAMETER, pin->allocate_buffer_with_notification(3, 1920 + 1, &va, &actual));
  // Three octets are less than one 4-octet frame, so rounding down leaves nothing to allocate.
  EXPECT_EQ(STATUS_UNSUCCESSFUL, pin->allocate_buffer(3, &va, &actual));
  // Fails one page allocation, so the next buffer on the same pin can succeed. The failed attempts
  // before it must not count as a buffer already made.
  platform::portcls::fail_next_pages();
  EXPECT_EQ(STATUS_UNSUCCESSFUL, pin->allocate_buffer_with_notification(2, 1920, &va, &actual));
  // Without notifications no packet is taken.
  ASSERT_EQ(STATUS_SUCCESS, pin->allocate_buffer(1922, &va, &actual));
  // 1922 octets rounded down to whole frames: 480 * 4 = 1920.
  EXPECT_EQ(1920u, actual);
  // Packets are defined by the notifications, so with a plain buffer both the write and the packet
  // count are not supported.
  EXPECT_EQ(STATUS_NOT_SUPPORTED, Write(pin, 0));
  ULONG count = 0;
  EXPECT_EQ(STATUS_NOT_SUPPORTED, pin->get_packet_count(&count));
}

TEST_F(RenderStreamTest, TheLinkClosingClosesTheStreamItsEngineHeld) {
  platform::portcls::Pin* pin = OpenWithBuffer(2, 1920);
  ASSERT_NE(nullptr, pin);
  ASSERT_EQ(STATUS_SUCCESS, State(pin, KSSTATE_PAUSE));
  // The headset OpenStream paired is the remote added last.
  sim::ScriptedRemote& headset = *remotes_.back();
  headset.close(Kind::kMedia);
  headset.close(Kind::kSignalling);
  platform::run_until_idle();
  // The test still holds its pin object; it is the stream behind it that is gone, so later calls
  // fail without reaching the driver's freed stream.
  EXPECT_TRUE(pin->removed());
  EXPECT_EQ(STATUS_DEVICE_REMOVED, Write(pin, 0));
  // The memory is released when the link closes and does not wait for the engine to drop its pin.
  EXPECT_EQ(0u, platform::pool::live_blocks(A2DP_STREAM_TAG));
}

}  // namespace
}  // namespace core_test

namespace core_test {
namespace {

TEST_F(RenderStreamTest, ContentIdsAreMixedByTheFrameworkWhileTheFilterLives) {
  platform::portcls::Pin* pin = OpenWithBuffer(2, 1920);
  ASSERT_NE(nullptr, pin);
  // Other content may be live already, so the checks compare with this count and not with zero.
  const size_t before = platform::portcls::live_drm_contents();
  EXPECT_EQ(STATUS_SUCCESS, pin->set_content_id(7, DRMRIGHTS{1, 0, 0}));
  EXPECT_EQ(STATUS_SUCCESS, pin->set_content_id(8, DRMRIGHTS{}));
  EXPECT_EQ(before + 1, platform::portcls::live_drm_contents());  // the previous mix destroyed
  pins_.clear();
  // The last mix stays with the miniport until the wave filter goes with the link.
  EXPECT_EQ(before + 1, platform::portcls::live_drm_contents());
  sim::ScriptedRemote& headset = *remotes_.back();
  headset.close(Kind::kMedia);
  headset.close(Kind::kSignalling);
  platform::run_until_idle();
  EXPECT_EQ(before, platform::portcls::live_drm_contents());
}

}  // namespace
}  // namespace core_test

namespace core_test {
namespace {

// The audio engine on the open endpoint (the headset leaves START unanswered,
// so the hand-offs are traced by the source path).
class RenderEngineTest : public RenderStreamTest {
 protected:
  std::unique_ptr<platform::audio::RenderStream> OpenEngine() {
    // The engine opens an endpoint and not a pin, and the endpoint exists once the wave filter is
    // linked to the topology.
    const auto endpoints = platform::audio::endpoints();
    EXPECT_EQ(1u, endpoints.size());
    std::unique_ptr<platform::audio::RenderStream> stream;
    // Without an endpoint the check above has failed already; the guard avoids indexing an empty
    // list and returns null, which the callers assert on.
    if (!endpoints.empty()) {
      EXPECT_EQ(STATUS_SUCCESS, platform::audio::RenderStream::open(endpoints[0], {}, &stream));
    }
    return stream;
  }
  std::vector<std::string> States() {
    std::vector<std::string> out;
    for (const auto& r : trace_->records()) {
      // Needs the wave stream's trace flag set in SetUp. The capture is left as it is, unlike in
      // Pieces.
      if (r.function == "SetState") out.push_back(r.text);
    }
    return out;
  }
};

TEST_F(RenderEngineTest, PlaysInPacketsThroughTheStatesAndEndsAfterTheLastPacket) {
  auto stream = OpenEngine();
  ASSERT_NE(nullptr, stream);
  // 441 frames at 44100 Hz are the 10 ms checked next.
  EXPECT_EQ(441u, stream->packet_frames());
  EXPECT_EQ(10u, stream->period_ms());
  // Held through a shared pointer because the callback captures by value and cannot change its own
  // copy, and because the stream may keep the callback.
  auto left = std::make_shared<size_t>(1000);
  ASSERT_EQ(STATUS_SUCCESS, stream->start([left](std::span<int16_t> pcm) {
    // The span counts samples and the engine counts frames, two samples each in stereo.
    const size_t frames = std::min(pcm.size() / 2, *left);
    std::fill(pcm.begin(), pcm.begin() + static_cast<ptrdiff_t>(frames * 2), int16_t{1000});
    *left -= frames;
    // Fewer frames than asked for mark the end: 441, 441, then 118 of the 1000.
    return frames;
  }));
  ASSERT_TRUE(platform::run_until([&] { return stream->done(); }, platform::seconds(1)));
  const platform::audio::RenderStats& s = stream->stats();
  EXPECT_EQ(STATUS_SUCCESS, s.end_status);
  EXPECT_EQ(1000u, s.frames_from_client);
  EXPECT_EQ(3u, s.packets_written);  // 441, 441 and the end of 118 frames
  EXPECT_EQ(0u, s.late + s.early + s.other_refusals);
  // The position counts whole packets, 1323 frames, although the client supplied 1000.
  EXPECT_EQ(3u * 441, s.position_frames.load());
  // One step at a time from stop (0) through acquire (1) and pause (2) to run (3), and back the
  // same way. States is read before Pieces, which would clear these records.
  EXPECT_EQ((std::vector<std::string>{"state 0 -> 1", "state 1 -> 2", "state 2 -> 3", "state 3 -> 2", "state 2 -> 1",
                                      "state 1 -> 0"}),
            States());
  // The last packet is handed on whole, 1764 octets, although the client filled just 118 * 4 = 472
  // of them.
  EXPECT_EQ((std::vector<unsigned>{1764, 1764, 1764}), Pieces());
}

TEST_F(RenderEngineTest, TheEndpointGoingEndsTheEnginesStream) {
  auto stream = OpenEngine();
  ASSERT_NE(nullptr, stream);
  ASSERT_EQ(STATUS_SUCCESS, stream->start([](std::span<int16_t> pcm) {
    // Fills each request completely, so the stream does not end by itself and the lost endpoint is
    // what stops it.
    std::fill(pcm.begin(), pcm.end(), int16_t{0});
    return pcm.size() / 2;
  }));
  // Ten periods of 10 ms. The bound of 8 packets checked below leaves room for the start-up of the
  // stream.
  platform::advance(platform::ms(100));
  sim::ScriptedRemote& headset = *remotes_.back();
  headset.close(Kind::kMedia);
  headset.close(Kind::kSignalling);
  // The engine has to notice the loss by itself, so the test waits for it to finish before it
  // reads the end status.
  ASSERT_TRUE(platform::run_until([&] { return stream->done(); }, platform::seconds(1)));
  EXPECT_EQ(STATUS_DEVICE_REMOVED, stream->stats().end_status);
  EXPECT_GE(stream->stats().packets_written, 8u);
  EXPECT_TRUE(platform::audio::endpoints().empty());
  // Closes the engine's side first, so that the count below includes anything the stream object
  // still held.
  stream.reset();
  EXPECT_EQ(0u, platform::pool::live_blocks(A2DP_STREAM_TAG));
  EXPECT_EQ(1u, platform::pool::live_blocks(A2DP_MINIPORT_TAG));  // the topology miniport stays
}

}  // namespace
}  // namespace core_test

namespace core_test {
namespace {

struct StartFault {
  const char* name;
  // Chooses the step that fails: writing the wave interface's property, or allocating a miniport.
  bool interface_property;  // else the miniports' pool tag
  int32_t status;
};

class EndpointStartFaultTest : public RenderEndpointTest, public testing::WithParamInterface<StartFault> {};

// A failed add destroys what it created, and the start reports it.
TEST_P(EndpointStartFaultTest, LeavesNoFilterAndFailsTheStart) {
  // The remote is added before the fault is armed, so the fault falls on the driver's start.
  AddRemote(kHeadset, false, true, kCodHeadset, "Headset");
  platform::pool::FaultScope faults;
  if (GetParam().interface_property) {
    platform::portcls::fail_next_interface_property(STATUS_INSUFFICIENT_RESOURCES);
  } else {
    // Fails allocations by tag, and so does not depend on how many others come before the
    // miniport's.
    platform::pool::fail_tag(A2DP_MINIPORT_TAG);
  }
  // The endpoint is made during the start, so its error comes back as the node's status.
  EXPECT_EQ(std::vector<int32_t>{GetParam().status}, world_->pair(kHeadset));
  platform::run_until_idle();
  // Neither filter may remain, not even one that was complete before the other failed.
  EXPECT_TRUE(FilterNames().empty());
  // An interface left enabled would still announce an audio device that has no filter behind it.
  EXPECT_TRUE(platform::devif::list(KSCATEGORY_AUDIO, true).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, EndpointStartFaultTest,
                         testing::Values(StartFault{"WaveInterfaceProperty", true, STATUS_INSUFFICIENT_RESOURCES},
                                         StartFault{"MiniportMemory", false, STATUS_INSUFFICIENT_RESOURCES}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace core_test
