#include "sim/audio/snr.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <vector>

namespace sim::audio {
namespace {

using Bins = std::vector<std::complex<double>>;

// Reference frames the delay search looks at: a few seconds, enough for the
// signal to change, small enough that the search costs milliseconds.
constexpr size_t kExcerptFrames = 120000;

// Complex product written out: the library's operator* checks for infinities
// on every call, which costs more than the transform itself.
std::complex<double> mul(std::complex<double> a, std::complex<double> b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// In-place iterative radix-2 FFT; size a power of two. `inverse` leaves the
// result unscaled (only the position of the peak matters here).
void fft(Bins& a, bool inverse) {
  const size_t n = a.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  Bins twiddle(n / 2);
  for (size_t k = 0; k < n / 2; ++k) {
    const double angle = 2 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n) * (inverse ? 1 : -1);
    twiddle[k] = {std::cos(angle), std::sin(angle)};
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const size_t stride = n / len;
    for (size_t i = 0; i < n; i += len) {
      for (size_t k = 0; k < len / 2; ++k) {
        const std::complex<double> u = a[i + k];
        const std::complex<double> v = mul(a[i + k + len / 2], twiddle[k * stride]);
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
      }
    }
  }
}

// Reference samples quieter than this are leading silence, where the search
// would find nothing to line up.
constexpr int kSilence = 64;

// Channels `c` and `c + 1` (when there is one) of frames [first, first +
// count) of `pcm` as the real and imaginary parts, zero outside the audio.
// The real part of the correlation of two such signals is the sum of the two
// channels' correlations, so one transform serves two channels.
Bins channel_pair(std::span<const int16_t> pcm, int channels, int c, int64_t first, size_t count, size_t size) {
  Bins out(size);
  const int64_t frames = static_cast<int64_t>(pcm.size() / static_cast<size_t>(channels));
  const bool pair = c + 1 < channels;
  for (size_t i = 0; i < count; ++i) {
    const int64_t n = first + static_cast<int64_t>(i);
    if (n < 0 || n >= frames) continue;
    const size_t at = static_cast<size_t>(n * channels + c);
    out[i] = {static_cast<double>(pcm[at]), pair ? static_cast<double>(pcm[at + 1]) : 0.0};
  }
  return out;
}

int64_t first_sound(std::span<const int16_t> pcm, int channels) {
  for (size_t i = 0; i < pcm.size(); ++i) {
    if (std::abs(pcm[i]) > kSilence) return static_cast<int64_t>(i / static_cast<size_t>(channels));
  }
  return 0;
}

// Lag in [-max, max] at which the output best matches an excerpt of the
// reference from its first sound: correlation summed over channels,
// normalised by the energy of the output under the excerpt.
int64_t find_delay(std::span<const int16_t> reference, std::span<const int16_t> output, int channels,
                   int64_t max_delay) {
  const size_t ref_frames = reference.size() / static_cast<size_t>(channels);
  const int64_t start =
      std::min<int64_t>(first_sound(reference, channels),
                        static_cast<int64_t>(ref_frames > kExcerptFrames ? ref_frames - kExcerptFrames : 0));
  const size_t excerpt = std::min(ref_frames - static_cast<size_t>(start), kExcerptFrames);
  const size_t window = excerpt + 2 * static_cast<size_t>(max_delay);
  size_t size = 1;
  while (size < window) size <<= 1;
  Bins sum(size);
  std::vector<double> energy(window + 1);  // prefix sums of output energy over the window
  for (int c = 0; c < channels; c += 2) {
    Bins x = channel_pair(reference, channels, c, start, excerpt, size);
    Bins y = channel_pair(output, channels, c, start - max_delay, window, size);
    for (size_t i = 0; i < window; ++i) energy[i + 1] += std::norm(y[i]);
    fft(x, false);
    fft(y, false);
    for (size_t i = 0; i < size; ++i) sum[i] += mul(std::conj(x[i]), y[i]);
  }
  for (size_t i = 0; i < window; ++i) energy[i + 1] += energy[i];
  fft(sum, true);
  int64_t best = 0;
  double best_score = -std::numeric_limits<double>::infinity();
  for (int64_t k = 0; k <= 2 * max_delay; ++k) {
    const double e = energy[static_cast<size_t>(k) + excerpt] - energy[static_cast<size_t>(k)];
    if (e <= 0) continue;
    const double score = sum[static_cast<size_t>(k)].real() / std::sqrt(e);
    if (score > best_score) {
      best_score = score;
      best = k - max_delay;
    }
  }
  return best;
}

}  // namespace

SnrResult snr_db(std::span<const int16_t> reference, std::span<const int16_t> output, int channels,
                 int64_t max_delay_frames) {
  SnrResult result;
  if (channels < 1 || reference.empty() || output.empty() || max_delay_frames < 0) return result;
  result.delay_frames = find_delay(reference, output, channels, max_delay_frames);
  const int64_t d = result.delay_frames;
  const int64_t ref_frames = static_cast<int64_t>(reference.size() / static_cast<size_t>(channels));
  const int64_t out_frames = static_cast<int64_t>(output.size() / static_cast<size_t>(channels));
  const int64_t first = std::max<int64_t>(0, -d);
  const int64_t last = std::min(ref_frames, out_frames - d);
  double signal = 0;
  double noise = 0;
  for (int64_t n = first; n < last; ++n) {
    for (int c = 0; c < channels; ++c) {
      const double r = reference[static_cast<size_t>(n * channels + c)];
      const double o = output[static_cast<size_t>((n + d) * channels + c)];
      signal += r * r;
      noise += (o - r) * (o - r);
    }
  }
  if (last <= first || signal <= 0) return result;
  result.ok = true;
  result.compared_frames = static_cast<uint64_t>(last - first);
  result.snr_db = noise > 0 ? 10 * std::log10(signal / noise) : std::numeric_limits<double>::infinity();
  return result;
}

}  // namespace sim::audio
