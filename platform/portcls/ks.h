// Kernel-streaming types of the audio class framework: property requests,
// data formats and ranges with their attribute lists, wave formats, stream
// states and positions, the framework's filter descriptors and automation
// tables, and the memory descriptors of a cyclic buffer.
#pragma once

#include <cstddef>

#include "platform/kernel/io.h"

using PHYSICAL_ADDRESS = LARGE_INTEGER;

// Kernel-streaming GUIDs the framework and its drivers share.
// {6994AD04-93EF-11D0-A3CC-00A0C9223196}
constexpr GUID KSCATEGORY_AUDIO = {0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
// {65E8773E-8F56-11D0-A3B9-00A0C9223196}
constexpr GUID KSCATEGORY_RENDER = {0x65E8773E, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
// {DDA54A40-1E4C-11D1-A050-405705C10000}
constexpr GUID KSCATEGORY_TOPOLOGY = {0xDDA54A40, 0x1E4C, 0x11D1, {0xA0, 0x50, 0x40, 0x57, 0x05, 0xC1, 0x00, 0x00}};
// {DFF21CE2-F70F-11D0-B917-00A0C9223196}
constexpr GUID KSNODETYPE_SPEAKER = {0xDFF21CE2, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
// {507AE360-C554-11D0-8A2B-00A0C9255AC1}
constexpr GUID KSNODETYPE_DAC = {0x507AE360, 0xC554, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
// {73647561-0000-0010-8000-00AA00389B71}
constexpr GUID KSDATAFORMAT_TYPE_AUDIO = {0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
// {00000001-0000-0010-8000-00AA00389B71}
constexpr GUID KSDATAFORMAT_SUBTYPE_PCM = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
// {6DBA3190-67BD-11CF-A0F7-0020AFD156E4}
constexpr GUID KSDATAFORMAT_SUBTYPE_ANALOG = {0x6DBA3190, 0x67BD, 0x11CF, {0xA0, 0xF7, 0x00, 0x20, 0xAF, 0xD1, 0x56, 0xE4}};
// {05589F81-C356-11CE-BF01-00AA0055595A}
constexpr GUID KSDATAFORMAT_SPECIFIER_WAVEFORMATEX = {
    0x05589F81, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
// {518590A2-A184-11D0-8522-00C04FD9BAF3}
constexpr GUID KSDATAFORMAT_SPECIFIER_DSOUND = {
    0x518590A2, 0xA184, 0x11D0, {0x85, 0x22, 0x00, 0xC0, 0x4F, 0xD9, 0xBA, 0xF3}};
// {0F6417D6-C318-11D0-A43F-00A0C9223196}
constexpr GUID KSDATAFORMAT_SPECIFIER_NONE = {0x0F6417D6, 0xC318, 0x11D0, {0xA4, 0x3F, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
// {E1F89EB5-5F46-419B-967B-FF6770B98401}
constexpr GUID KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE = {
    0xE1F89EB5, 0x5F46, 0x419B, {0x96, 0x7B, 0xFF, 0x67, 0x70, 0xB9, 0x84, 0x01}};
// {8C134960-51AD-11CF-878A-94F801C10000}
constexpr GUID KSPROPSETID_Pin = {0x8C134960, 0x51AD, 0x11CF, {0x87, 0x8A, 0x94, 0xF8, 0x01, 0xC1, 0x00, 0x00}};
// {4509F757-2D46-4637-8E62-CE7DB944F57B}
constexpr GUID KSPROPSETID_Jack = {0x4509F757, 0x2D46, 0x4637, {0x8E, 0x62, 0xCE, 0x7D, 0xB9, 0x44, 0xF5, 0x7B}};
// {7FA06C40-B8F6-4C7E-8556-E8C33A12E54D}
constexpr GUID KSPROPSETID_BtAudio = {0x7FA06C40, 0xB8F6, 0x4C7E, {0x85, 0x56, 0xE8, 0xC3, 0x3A, 0x12, 0xE5, 0x4D}};
// {D849C827-B24B-4C3D-A26E-338F4FF07ED5}
constexpr GUID KSPROPSETID_AudioEffectsDiscovery = {
    0xD849C827, 0xB24B, 0x4C3D, {0xA2, 0x6E, 0x33, 0x8F, 0x4F, 0xF0, 0x7E, 0xD5}};
constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// Signal-processing modes.
// {C18E2F7E-933D-4965-B7D1-1EEF228D2AF3}
constexpr GUID AUDIO_SIGNALPROCESSINGMODE_DEFAULT = {
    0xC18E2F7E, 0x933D, 0x4965, {0xB7, 0xD1, 0x1E, 0xEF, 0x22, 0x8D, 0x2A, 0xF3}};
// {9E90EA20-B493-4FD1-A1A8-7E1361A956CF}
constexpr GUID AUDIO_SIGNALPROCESSINGMODE_RAW = {
    0x9E90EA20, 0xB493, 0x4FD1, {0xA1, 0xA8, 0x7E, 0x13, 0x61, 0xA9, 0x56, 0xCF}};
// {98951333-B9CD-48B1-A0A3-FF40682D73F7}
constexpr GUID AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS = {
    0x98951333, 0xB9CD, 0x48B1, {0xA0, 0xA3, 0xFF, 0x40, 0x68, 0x2D, 0x73, 0xF7}};
// {FC1CFC9B-B9D6-4CFA-B5E0-4BB2166878B2}
constexpr GUID AUDIO_SIGNALPROCESSINGMODE_SPEECH = {
    0xFC1CFC9B, 0xB9D6, 0x4CFA, {0xB5, 0xE0, 0x4B, 0xB2, 0x16, 0x68, 0x78, 0xB2}};
// {9CF2A70B-F377-403B-BD6B-360863E0355C}
constexpr GUID AUDIO_SIGNALPROCESSINGMODE_NOTIFICATION = {
    0x9CF2A70B, 0xF377, 0x403B, {0xBD, 0x6B, 0x36, 0x08, 0x63, 0xE0, 0x35, 0x5C}};
// {4780004E-7133-41D8-8C74-660DADD2C0EE}
constexpr GUID AUDIO_SIGNALPROCESSINGMODE_MEDIA = {
    0x4780004E, 0x7133, 0x41D8, {0x8C, 0x74, 0x66, 0x0D, 0xAD, 0xD2, 0xC0, 0xEE}};
// {B26FEB0D-EC94-477C-9494-D1AB8E753F6E}
constexpr GUID AUDIO_SIGNALPROCESSINGMODE_MOVIE = {
    0xB26FEB0D, 0xEC94, 0x477C, {0x94, 0x94, 0xD1, 0xAB, 0x8E, 0x75, 0x3F, 0x6E}};

// Property requests.
constexpr ULONG KSPROPERTY_TYPE_GET = 0x00000001;
constexpr ULONG KSPROPERTY_TYPE_SET = 0x00000002;
// The verbs are separate bits, so one ULONG can hold a set of them: get, set and basic support
// together make 0x203.
constexpr ULONG KSPROPERTY_TYPE_BASICSUPPORT = 0x00000200;

struct KSIDENTIFIER {
  GUID Set;
  ULONG Id;
  ULONG Flags;
};
using KSPROPERTY = KSIDENTIFIER;
using PKSPROPERTY = KSPROPERTY*;
// 16 octets of Set plus two ULONGs make 24. A handler's InstanceSize counts from the end of this
// header, so its size is part of the request layout.
static_assert(sizeof(KSPROPERTY) == 24);

// A pin request extends the plain header. Its InstanceSize is therefore 32 - 24 = 8, which a
// handler should check before it reads PinId.
struct KSP_PIN {
  KSPROPERTY Property;
  ULONG PinId;
  ULONG Reserved;
};
static_assert(sizeof(KSP_PIN) == 32);

// Header of a variable-length answer or list. Size covers this header as well as the items: one
// KSJACK_DESCRIPTION of 28 octets gives Size 36 and Count 1.
struct KSMULTIPLE_ITEM {
  ULONG Size;
  ULONG Count;
};
using PKSMULTIPLE_ITEM = KSMULTIPLE_ITEM*;

// The long form of a basic-support answer. AccessFlags holds KSPROPERTY_TYPE_* bits, and
// DescriptionSize counts this header plus any member lists, so it is 40 when MembersListCount is
// 0.
struct KSPROPERTY_DESCRIPTION {
  ULONG AccessFlags;
  ULONG DescriptionSize;
  KSIDENTIFIER PropTypeSet;
  ULONG MembersListCount;
  ULONG Reserved;
};
static_assert(sizeof(KSPROPERTY_DESCRIPTION) == 40);

enum KSPROPERTY_JACK : ULONG {
  KSPROPERTY_JACK_DESCRIPTION = 1,
  KSPROPERTY_JACK_DESCRIPTION2 = 2,
};
// Ids are unique only within their property set: 1 is a disconnect here but the jack description
// in KSPROPERTY_JACK. Compare Set before Id.
enum KSPROPERTY_BTAUDIO : ULONG {
  KSPROPERTY_ONESHOT_RECONNECT = 0,
  KSPROPERTY_ONESHOT_DISCONNECT = 1,
};
constexpr ULONG KSPROPERTY_PIN_PROPOSEDATAFORMAT = 14;
constexpr ULONG KSPROPERTY_AUDIOEFFECTSDISCOVERY_EFFECTSLIST = 0;

constexpr ULONG JACKDESC2_PRESENCE_DETECT_CAPABILITY = 0x00000001;
struct KSJACK_DESCRIPTION2 {
  ULONG DeviceStateInfo;
  ULONG JackCapabilities;
};
static_assert(sizeof(KSJACK_DESCRIPTION2) == 8);

// Data formats and ranges. A range with KSDATARANGE_ATTRIBUTES is followed,
// in its pin's list of ranges, by its attribute list.
constexpr ULONG KSDATAFORMAT_ATTRIBUTES = 0x00000002;
// Has the same value as the format flag because both sit in the same Flags field, yet what follows
// differs: a range is followed by another pointer in the pin's array, a format by octets in the
// same buffer.
constexpr ULONG KSDATARANGE_ATTRIBUTES = 0x00000002;

// The members already add up to 16 + 3 * 16 = 64 octets. The alignment matters for the structures
// that embed this one, whose sizes it rounds up to a multiple of 8.
struct alignas(8) KSDATAFORMAT {
  // Counts the header and the specifier's data, but not an attribute list behind them. A plain
  // WAVEFORMATEX format has 64 + 18 = 82.
  ULONG FormatSize;
  ULONG Flags;
  ULONG SampleSize;
  ULONG Reserved;
  GUID MajorFormat;
  GUID SubFormat;
  GUID Specifier;
};
using KSDATARANGE = KSDATAFORMAT;
using PKSDATAFORMAT = KSDATAFORMAT*;
using PKSDATARANGE = KSDATARANGE*;
static_assert(sizeof(KSDATAFORMAT) == 64);

struct KSDATARANGE_AUDIO {
  // Must stay first: the pin's array holds PKSDATARANGE pointers, and a reader gets from one to
  // the audio limits by a cast.
  KSDATARANGE DataRange;
  ULONG MaximumChannels;
  ULONG MinimumBitsPerSample;
  ULONG MaximumBitsPerSample;
  ULONG MinimumSampleFrequency;
  ULONG MaximumSampleFrequency;
};
using PKSDATARANGE_AUDIO = KSDATARANGE_AUDIO*;
// 64 + 5 * 4 is 84, and the 8-octet alignment of the embedded range pads it to 88.
static_assert(sizeof(KSDATARANGE_AUDIO) == 88);

struct KSATTRIBUTE {
  // Covers the header and the payload behind it, so a signal-processing mode attribute has 24 + 16
  // = 40. A walk over several attributes advances by this value.
  ULONG Size;
  ULONG Flags;
  GUID Attribute;
};
using PKSATTRIBUTE = KSATTRIBUTE*;
static_assert(sizeof(KSATTRIBUTE) == 24);

// The attribute list that follows a range with KSDATARANGE_ATTRIBUTES.
struct KSATTRIBUTE_LIST {
  ULONG Count;
  const KSATTRIBUTE* const* Attributes;
};

// In a format with KSDATAFORMAT_ATTRIBUTES: a KSMULTIPLE_ITEM of attributes
// follows the format at the next 8-octet boundary.
struct KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE {
  KSATTRIBUTE AttributeHeader;
  GUID SignalProcessingMode;
};
static_assert(sizeof(KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE) == 40);

constexpr USHORT WAVE_FORMAT_PCM = 0x0001;
// The tag only says that the longer structure follows; the actual encoding is then in its
// SubFormat GUID.
constexpr USHORT WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

#pragma pack(push, 1)
// Packed because natural alignment would round the 18 octets up to 20 and move all fields of the
// extensible form that come after it.
struct WAVEFORMATEX {
  USHORT wFormatTag;
  USHORT nChannels;
  ULONG nSamplesPerSec;
  // Follows from the other fields for PCM: 48000 Hz, 2 channels and 16 bits give nBlockAlign 2 *
  // 16 / 8 = 4 and 48000 * 4 = 192000 octets per second.
  ULONG nAvgBytesPerSec;
  USHORT nBlockAlign;
  USHORT wBitsPerSample;
  // Octets that follow this structure, not its own size: 0 for plain PCM, 40 - 18 = 22 for the
  // extensible form. Check it before treating the format as extensible.
  USHORT cbSize;
};
struct WAVEFORMATEXTENSIBLE {
  WAVEFORMATEX Format;
  union {
    // Used for PCM, where it may be smaller than the container in wBitsPerSample, such as 24 valid
    // bits in a 32-bit container. Block size is still computed from the container.
    USHORT wValidBitsPerSample;
    USHORT wSamplesPerBlock;
    USHORT wReserved;
  } Samples;
  // One bit per speaker position, so the bits set normally match nChannels: stereo is 0x3 with 2
  // channels.
  ULONG dwChannelMask;
  GUID SubFormat;
};
#pragma pack(pop)
using PWAVEFORMATEX = WAVEFORMATEX*;
static_assert(sizeof(WAVEFORMATEX) == 18);
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40);
// cbSize of a WAVEFORMATEXTENSIBLE.
constexpr USHORT WAVEFORMATEXTENSIBLE_EXTRA = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);

struct KSDATAFORMAT_WAVEFORMATEX {
  KSDATAFORMAT DataFormat;
  WAVEFORMATEX WaveFormatEx;
};
struct KSDATAFORMAT_WAVEFORMATEXTENSIBLE {
  KSDATAFORMAT DataFormat;
  WAVEFORMATEXTENSIBLE WaveFormatExt;
};
// Adds the parts instead of taking sizeof(KSDATAFORMAT_WAVEFORMATEX), which alignment pads from 82
// to 88. Using that sizeof as a minimum would reject a valid 82-octet format. Attributes after
// such a format start at 88.
static_assert(sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX) == 82);
// 104 is already a multiple of 8, so here the structure has no tail padding and attributes start
// directly at 104.
static_assert(sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEXTENSIBLE) == 104);

// The DirectSound buffer description that precedes a wave format with the
// DSOUND specifier.
struct DSBUFFERDESC_HEADER {
  ULONG Flags;
  ULONG Control;
};
// The two ULONGs put the wave format at offset 8 of the specifier data, hence at 64 + 8 = 72 from
// the start of the format rather than at 64.
struct KSDSOUND_BUFFERDESC {
  ULONG Flags;
  ULONG Control;
  WAVEFORMATEX WaveFormatEx;
};

// Stream states and positions.
enum KSSTATE : ULONG { KSSTATE_STOP = 0, KSSTATE_ACQUIRE = 1, KSSTATE_PAUSE = 2, KSSTATE_RUN = 3 };

struct KSAUDIO_POSITION {
  // Both offsets are in octets, unlike the presentation position below, which counts blocks.
  ULONGLONG PlayOffset;
  ULONGLONG WriteOffset;
};
using PKSAUDIO_POSITION = KSAUDIO_POSITION*;

struct KSAUDIO_PRESENTATION_POSITION {
  // A block is one frame of nBlockAlign octets: 1920 octets of 16-bit stereo are 1920 / 4 = 480
  // blocks. Pair it with the counter value taken at the same moment, or a clock derived from the
  // two will drift or jitter.
  ULONGLONG u64PositionInBlocks;
  ULONGLONG u64QPCPosition;
};
using PKSAUDIO_PRESENTATION_POSITION = KSAUDIO_PRESENTATION_POSITION*;

struct KSRTAUDIO_HWLATENCY {
  // In octets, whereas the two delays below are in units of 100 ns, so a delay of 10 ms is written
  // as 100000.
  ULONG FifoSize;
  ULONG ChipsetDelay;
  ULONG CodecDelay;
};
using PKSRTAUDIO_HWLATENCY = KSRTAUDIO_HWLATENCY*;

struct KSRTAUDIO_HWREGISTER {
  PVOID Register;
  ULONG Width;
  ULONGLONG Numerator;
  ULONGLONG Denominator;
  ULONG Accuracy;
};
using PKSRTAUDIO_HWREGISTER = KSRTAUDIO_HWREGISTER*;

constexpr ULONG KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM = 0x00000200;

// Pin descriptions.
enum KSPIN_DATAFLOW : ULONG { KSPIN_DATAFLOW_IN = 1, KSPIN_DATAFLOW_OUT = 2 };
enum KSPIN_COMMUNICATION : ULONG {
  KSPIN_COMMUNICATION_NONE = 0,
  KSPIN_COMMUNICATION_SINK = 1,
  KSPIN_COMMUNICATION_SOURCE = 2,
  // Sink and source combined, 1 | 2. A bridge pin has its own value because it marks a fixed
  // connection at the filter's edge, not a pin that clients open.
  KSPIN_COMMUNICATION_BOTH = 3,
  KSPIN_COMMUNICATION_BRIDGE = 4,
};

struct KSPIN_DESCRIPTOR {
  ULONG InterfacesCount;
  const void* Interfaces;
  ULONG MediumsCount;
  const void* Mediums;
  // Counts array entries, not ranges: an attribute list takes an entry of its own, so one range
  // with KSDATARANGE_ATTRIBUTES makes 2. A walk has to test Flags and step over the list, which is
  // no KSDATARANGE.
  ULONG DataRangesCount;
  const PKSDATARANGE* DataRanges;
  // Seen from the filter: a render stream's pin is IN, since its data enters the filter.
  KSPIN_DATAFLOW DataFlow;
  KSPIN_COMMUNICATION Communication;
  const GUID* Category;
  const GUID* Name;
};

// The framework's automation tables and filter descriptors.
struct PCPROPERTY_REQUEST;
using PPCPROPERTY_REQUEST = PCPROPERTY_REQUEST*;
using PCPFNPROPERTY_HANDLER = NTSTATUS (*)(PPCPROPERTY_REQUEST request);

// Equal to the request verbs, so an item's Flags can be tested against a request's Verb with a
// plain AND.
constexpr ULONG PCPROPERTY_ITEM_FLAG_GET = KSPROPERTY_TYPE_GET;
constexpr ULONG PCPROPERTY_ITEM_FLAG_SET = KSPROPERTY_TYPE_SET;
constexpr ULONG PCPROPERTY_ITEM_FLAG_BASICSUPPORT = KSPROPERTY_TYPE_BASICSUPPORT;

struct PCPROPERTY_ITEM {
  const GUID* Set;
  ULONG Id;
  ULONG Flags;
  // One handler serves all verbs of its item and learns from the request's Verb which one is
  // meant.
  PCPFNPROPERTY_HANDLER Handler;
};
using PPCPROPERTY_ITEM = const PCPROPERTY_ITEM*;

struct PCAUTOMATION_TABLE {
  // The item sizes are the strides of the arrays below. For properties that is
  // sizeof(PCPROPERTY_ITEM); methods and events are untyped here, so their stride is known from
  // the size alone.
  ULONG PropertyItemSize;
  ULONG PropertyCount;
  const PCPROPERTY_ITEM* Properties;
  ULONG MethodItemSize;
  ULONG MethodCount;
  const void* Methods;
  ULONG EventItemSize;
  ULONG EventCount;
  const void* Events;
  ULONG Reserved;
};

// A declaration is enough for the two pointers below and keeps this header from needing the
// interface definitions.
struct IUnknown;
struct PCPROPERTY_REQUEST {
  IUnknown* MajorTarget;  // the miniport
  IUnknown* MinorTarget;  // the stream, for a pin's request
  ULONG Node;             // ULONG(-1) for the filter
  PPCPROPERTY_ITEM PropertyItem;
  ULONG Verb;             // KSPROPERTY_TYPE_*
  ULONG InstanceSize;     // octets after the KSPROPERTY
  PVOID Instance;
  ULONG ValueSize;        // the value buffer's size in, the octets written out
  PVOID Value;
  PIRP Irp;
};

struct PCPIN_DESCRIPTOR {
  ULONG MaxGlobalInstanceCount;
  ULONG MaxFilterInstanceCount;
  ULONG MinFilterInstanceCount;
  const PCAUTOMATION_TABLE* AutomationTable;
  KSPIN_DESCRIPTOR KsPinDescriptor;
};

struct PCNODE_DESCRIPTOR {
  ULONG Flags;
  const PCAUTOMATION_TABLE* AutomationTable;
  const GUID* Type;
  const GUID* Name;
};

// The value PCPROPERTY_REQUEST::Node also uses for the filter itself. In a connection it turns the
// pin number beside it into a filter pin id instead of a pin of a node.
constexpr ULONG PCFILTER_NODE = 0xFFFFFFFF;
struct PCCONNECTION_DESCRIPTOR {
  ULONG FromNode;
  ULONG FromNodePin;
  ULONG ToNode;
  ULONG ToNodePin;
};

// Pins and nodes are addressed by their index in these arrays, by connections as well as by
// requests. Reordering an array therefore means renumbering everything that refers to it.
struct PCFILTER_DESCRIPTOR {
  ULONG Version;
  const PCAUTOMATION_TABLE* AutomationTable;
  ULONG PinSize;
  ULONG PinCount;
  const PCPIN_DESCRIPTOR* Pins;
  ULONG NodeSize;
  ULONG NodeCount;
  const PCNODE_DESCRIPTOR* Nodes;
  ULONG ConnectionCount;
  const PCCONNECTION_DESCRIPTOR* Connections;
  ULONG CategoryCount;
  const GUID* Categories;
};
using PPCFILTER_DESCRIPTOR = PCFILTER_DESCRIPTOR*;

// Device description of a DMA-capable function.
enum INTERFACE_TYPE : LONG { InterfaceTypeUndefined = -1, Internal = 0, PCIBus = 5 };
struct DEVICE_DESCRIPTION {
  ULONG Version;
  BOOLEAN Master;
  BOOLEAN ScatterGather;
  BOOLEAN DemandMode;
  BOOLEAN AutoInitialize;
  BOOLEAN Dma32BitAddresses;
  BOOLEAN IgnoreCount;
  BOOLEAN Reserved1;
  BOOLEAN Dma64BitAddresses;
  ULONG BusNumber;
  ULONG DmaChannel;
  INTERFACE_TYPE InterfaceType;
  ULONG DmaWidth;
  ULONG DmaSpeed;
  ULONG MaximumLength;
  ULONG DmaPort;
};
using PDEVICE_DESCRIPTION = DEVICE_DESCRIPTION*;

// Memory of a cyclic buffer: pages described by an MDL, mapped for the driver.
enum MEMORY_CACHING_TYPE : ULONG { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 };
struct MDL {
  PVOID Pages;       // the pages' memory
  SIZE_T ByteCount;
  PVOID MappedVa;    // while mapped
};
using PMDL = MDL*;

// Content rights of protected audio.
struct DRMRIGHTS {
  // A four-octet truth value, not a one-octet BOOLEAN; the structure takes 12 octets.
  int CopyProtect;
  ULONG Reserved;
  int DigitalOutputDisable;
};
using PDRMRIGHTS = DRMRIGHTS*;
using PCDRMRIGHTS = const DRMRIGHTS*;

// Interface properties (device property keys).
struct DEVPROPKEY {
  // Only fmtid and pid together name a property; many keys can share one fmtid.
  GUID fmtid;
  ULONG pid;
};
using DEVPROPTYPE = ULONG;
constexpr DEVPROPTYPE DEVPROP_TYPE_BINARY = 0x00001003;
using LCID = ULONG;
// Keeps the property value across restarts of the system; without the flag it has to be set again.
constexpr ULONG PLUGPLAY_PROPERTY_PERSISTENT = 0x00000001;
