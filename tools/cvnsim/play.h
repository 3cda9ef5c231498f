// cvnsim play: one session to streaming, then real audio through it, either
// from a virtual phone to the PC or from the PC to a virtual headset.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/audio/snr.h"
#include "sim/radio/virtual_radio.h"
#include "tools/cvnsim/app_actions.h"
#include "tools/cvnsim/world.h"

namespace cvnsim {

struct PlayOptions {
  CommonOptions common;
  bool to_pc = true;
  std::string input;   // empty: the built-in test signal
  std::string output;  // empty: out/pc.wav or out/headset.wav
  double seconds = 10;
  bool seconds_given = false;        // with --input: cut the file to this length
  std::optional<double> min_snr_db;  // --min-snr: the SNR a run must reach
  bool print_summary = true;         // false for callers that read PlayResult
  // --to pc: the audio service plays what it reads on the PC's wave output;
  // without it the tool reads the SinkStream itself (the driver's PCM).
  bool service = true;
  enum class Wave { kSpeakers, kLive, kNone } wave = Wave::kSpeakers;
  bool realtime = false;  // the platform clock on the steady clock; live sound
  sim::Jitter jitter;     // of the radio's data packets
  double phone_lead_seconds = 0;  // --to pc: audio the phone sends ahead at the start
  // --to pc: what the phone offers, as the first octet of its SBC
  // capabilities; 0 for its usual offer (44.1 and 48 kHz, every mode).
  uint8_t phone_rates_and_modes = 0;
  std::vector<AppAction> app_actions;  // --app, --app-script: an application beside the stream (to the PC)
};

struct PlayResult {
  bool streaming = false;
  std::string configuration;  // as negotiated, with the bitpool sent at
  int bitpool = 0;
  uint64_t packets_sent = 0;
  uint64_t packets_received = 0;
  uint64_t frames_sent = 0;
  uint64_t frames_received = 0;
  uint64_t frames_dropped = 0;
  std::vector<std::string> drops;  // "reason count", one per reason seen
  uint64_t input_frames = 0;       // PCM sample frames played
  uint64_t output_frames = 0;      // PCM sample frames written
  bool input_truncated = false;    // the input file holds less than its header promises
  uint64_t input_promised_frames = 0;
  sim::audio::SnrResult snr;
  double audio_seconds = 0;
  double wall_seconds = 0;
  std::vector<std::pair<std::string, double>> phases;  // wall seconds of each step
  std::string output;
  // At the PC's speakers, when the service plays.
  bool speakers = false;
  uint64_t speaker_frames = 0;        // sample frames of sound played
  uint64_t underruns = 0;             // after the first sample
  double underrun_seconds = 0;
  double start_latency_seconds = -1;  // the phone's START to the first sample played; -1: none
};

// argv from the verb on; false with a message on bad arguments. *help is
// set for --help (the result is then true).
bool ParsePlayArguments(int argc, char** argv, PlayOptions* options, bool* help, std::string* error);
// Runs the session, writing the output and measuring the SNR as the audio
// goes, and prints the summary; the exit code (0 the session worked, 1 it did
// not or the SNR is under --min-snr, 2 bad input).
int Play(const PlayOptions& options, PlayResult* result);

extern const char* const kPlayHelp;

}  // namespace cvnsim
