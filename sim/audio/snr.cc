#include "sim/audio/snr.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <limits>
#include <numbers>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sim::audio {
namespace {

// Reference frames the delay search looks at: a few seconds, enough for the
// signal to change, small enough that the search costs milliseconds.
constexpr int64_t kExcerptFrames = 120000;
// Reference samples quieter than this are leading silence, where the search
// would find nothing to line up.
constexpr int kSilence = 64;
// Leading silence held before the meter gives it up into per-lag sums (a
// file may open with minutes of it): a few excerpts' worth.
constexpr int64_t kMaxHeldFrames = 4 * kExcerptFrames;
constexpr int64_t kFoldFrames = 4096;
// Lags up to which the search sums directly; a wider one goes through transforms.
constexpr size_t kDirectLags = 512;

int64_t Square(int64_t v) { return v * v; }

int64_t Dot(const int16_t* x, const int16_t* y, size_t n) {
  int64_t s = 0;
  for (size_t i = 0; i < n; ++i) s += static_cast<int32_t>(x[i]) * y[i];
  return s;
}

#if defined(__SSE2__)
// The multiply-adds below take x as 256 * high + low, with high in -128..127
// and low in 0..255: the pair sums of one 16-bit multiply-add then stay below
// 2^24, so that 128 of them add up in 32 bits without overflow, and every
// result is exact.
constexpr size_t kSplitVectors = 128;

void Split(const int16_t* x, size_t n, int16_t* high, int16_t* low) {
  for (size_t i = 0; i < n; ++i) {
    high[i] = static_cast<int16_t>(x[i] >> 8);
    low[i] = static_cast<int16_t>(x[i] & 0xFF);
  }
}

int64_t Sum(__m128i v) {
  alignas(16) int32_t t[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(t), v);
  return static_cast<int64_t>(t[0]) + t[1] + t[2] + t[3];
}

// Four lags share each load of x.
void CorrelateSse2(const int16_t* x, size_t n, const int16_t* y, size_t step, size_t lags, int64_t* corr) {
  constexpr size_t kBlock = kSplitVectors * 8;
  int16_t high[kBlock], low[kBlock];
  for (size_t b = 0; b < n; b += kBlock) {
    const size_t m = std::min(kBlock, n - b), whole = m / 8 * 8;
    Split(x + b, m, high, low);
    size_t k = 0;
    for (; k + 4 <= lags; k += 4) {
      __m128i h[4], l[4];
      for (int j = 0; j < 4; ++j) h[j] = l[j] = _mm_setzero_si128();
      const int16_t* y0 = y + b + k * step;
      for (size_t i = 0; i < whole; i += 8) {
        const __m128i hv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(high + i));
        const __m128i lv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(low + i));
        for (size_t j = 0; j < 4; ++j) {
          const __m128i yv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y0 + j * step + i));
          h[j] = _mm_add_epi32(h[j], _mm_madd_epi16(hv, yv));
          l[j] = _mm_add_epi32(l[j], _mm_madd_epi16(lv, yv));
        }
      }
      for (size_t j = 0; j < 4; ++j) {
        corr[k + j] += 256 * Sum(h[j]) + Sum(l[j]) + Dot(x + b + whole, y0 + j * step + whole, m - whole);
      }
    }
    for (; k < lags; ++k) corr[k] += Dot(x + b, y + b + k * step, m);
  }
}
#endif

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) int64_t Sum256(__m256i v) {
  alignas(32) int32_t t[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(t), v);
  int64_t s = 0;
  for (int32_t lane : t) s += lane;
  return s;
}

// CorrelateSse2 twice as wide, for the hosts that have it.
__attribute__((target("avx2"))) void CorrelateAvx2(const int16_t* x, size_t n, const int16_t* y, size_t step,
                                                   size_t lags, int64_t* corr) {
  constexpr size_t kBlock = kSplitVectors * 16;
  alignas(32) int16_t high[kBlock], low[kBlock];
  for (size_t b = 0; b < n; b += kBlock) {
    const size_t m = std::min(kBlock, n - b), whole = m / 16 * 16;
    Split(x + b, m, high, low);
    size_t k = 0;
    for (; k + 4 <= lags; k += 4) {
      __m256i h[4], l[4];
      for (int j = 0; j < 4; ++j) h[j] = l[j] = _mm256_setzero_si256();
      const int16_t* y0 = y + b + k * step;
      for (size_t i = 0; i < whole; i += 16) {
        const __m256i hv = _mm256_load_si256(reinterpret_cast<const __m256i*>(high + i));
        const __m256i lv = _mm256_load_si256(reinterpret_cast<const __m256i*>(low + i));
        for (size_t j = 0; j < 4; ++j) {
          const __m256i yv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y0 + j * step + i));
          h[j] = _mm256_add_epi32(h[j], _mm256_madd_epi16(hv, yv));
          l[j] = _mm256_add_epi32(l[j], _mm256_madd_epi16(lv, yv));
        }
      }
      for (size_t j = 0; j < 4; ++j) {
        corr[k + j] += 256 * Sum256(h[j]) + Sum256(l[j]) + Dot(x + b + whole, y0 + j * step + whole, m - whole);
      }
    }
    for (; k < lags; ++k) corr[k] += Dot(x + b, y + b + k * step, m);
  }
}

bool HasAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
#endif

// corr[k] = sum of x[i] * y[i + k * step] over i < n, for k < lags. Exact:
// every product and sum is an integer far inside 64 bits.
void Correlate(const int16_t* x, size_t n, const int16_t* y, size_t step, size_t lags, int64_t* corr) {
  std::fill(corr, corr + lags, 0);
#if defined(__x86_64__) || defined(__i386__)
  static const bool avx2 = HasAvx2();
  if (avx2) return CorrelateAvx2(x, n, y, step, lags, corr);
#endif
#if defined(__SSE2__)
  CorrelateSse2(x, n, y, step, lags, corr);
#else
  for (size_t k = 0; k < lags; ++k) corr[k] = Dot(x, y + k * step, n);
#endif
}

// Sum of r * r and of (o - r) * (o - r) over n samples, added to *signal and
// *noise: the second as o*o + r*r - 2*o*r, each through exact multiply-adds.
void AddErrors(const int16_t* r, const int16_t* o, size_t n, uint64_t* signal, uint64_t* noise) {
  uint64_t rr = 0, oo = 0;
  int64_t cross = 0;
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128(), byte = _mm_set1_epi16(0xFF);
  auto wide = [&](__m128i pairs) {  // four unsigned 32-bit lanes into two 64-bit ones
    return _mm_add_epi64(_mm_unpacklo_epi32(pairs, zero), _mm_unpackhi_epi32(pairs, zero));
  };
  auto total = [](__m128i v) {
    alignas(16) uint64_t t[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(t), v);
    return t[0] + t[1];
  };
  while (n - i >= 8) {
    // Squares of two samples add up to at most 2^31: exact in an unsigned lane.
    __m128i ref_squares = zero, out_squares = zero, cross_high = zero, cross_low = zero;
    const size_t end = i + std::min((n - i) / 8, kSplitVectors) * 8;
    for (; i < end; i += 8) {
      const __m128i rv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + i));
      const __m128i ov = _mm_loadu_si128(reinterpret_cast<const __m128i*>(o + i));
      ref_squares = _mm_add_epi64(ref_squares, wide(_mm_madd_epi16(rv, rv)));
      out_squares = _mm_add_epi64(out_squares, wide(_mm_madd_epi16(ov, ov)));
      cross_high = _mm_add_epi32(cross_high, _mm_madd_epi16(ov, _mm_srai_epi16(rv, 8)));
      cross_low = _mm_add_epi32(cross_low, _mm_madd_epi16(ov, _mm_and_si128(rv, byte)));
    }
    rr += total(ref_squares);
    oo += total(out_squares);
    cross += 256 * Sum(cross_high) + Sum(cross_low);
  }
#endif
  for (; i < n; ++i) {
    rr += static_cast<uint64_t>(Square(r[i]));
    oo += static_cast<uint64_t>(Square(o[i]));
    cross += static_cast<int64_t>(o[i]) * r[i];
  }
  *signal += rr;
  *noise += static_cast<uint64_t>(static_cast<int64_t>(oo + rr) - 2 * cross);
}

using Bins = std::vector<std::complex<double>>;

// Complex product written out: the library's operator* checks for infinities
// on every call, which costs more than the transform itself.
std::complex<double> Mul(std::complex<double> a, std::complex<double> b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// In-place iterative radix-2 FFT; size a power of two, `twiddle` the
// forward transform's roots for it. `inverse` leaves the result unscaled.
void Fft(Bins& a, const Bins& twiddle, bool inverse) {
  const size_t n = a.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const size_t stride = n / len;
    for (size_t i = 0; i < n; i += len) {
      for (size_t k = 0; k < len / 2; ++k) {
        const std::complex<double> w = twiddle[k * stride];
        const std::complex<double> u = a[i + k];
        const std::complex<double> v = Mul(a[i + k + len / 2], inverse ? std::conj(w) : w);
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
      }
    }
  }
}

// The correlation of Correlate() through transforms, for wide searches, to
// within rounding: channels c and c + 1 go in as the real and imaginary
// parts, since the real part of the product of two such transforms is the
// sum of both channels' correlations.
std::vector<double> CorrelateRoughly(const int16_t* x, size_t excerpt, const int16_t* y, size_t window, size_t channels,
                                     size_t lags) {
  size_t size = 1;
  while (size < window) size <<= 1;
  Bins twiddle(size / 2);
  for (size_t k = 0; k < size / 2; ++k) {
    const double angle = -2 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(size);
    twiddle[k] = {std::cos(angle), std::sin(angle)};
  }
  auto bins = [&](const int16_t* pcm, size_t frames, size_t c) {
    Bins out(size);
    const bool pair = c + 1 < channels;
    for (size_t i = 0; i < frames; ++i) {
      out[i] = {static_cast<double>(pcm[i * channels + c]), pair ? static_cast<double>(pcm[i * channels + c + 1]) : 0};
    }
    Fft(out, twiddle, false);
    return out;
  };
  Bins sum(size);
  for (size_t c = 0; c < channels; c += 2) {
    const Bins a = bins(x, excerpt, c), b = bins(y, window, c);
    for (size_t i = 0; i < size; ++i) sum[i] += Mul(std::conj(a[i]), b[i]);
  }
  Fft(sum, twiddle, true);
  std::vector<double> corr(lags);
  for (size_t k = 0; k < lags; ++k) corr[k] = sum[k].real() / static_cast<double>(size);
  return corr;
}

}  // namespace

const int16_t* SnrMeter::Held::frame(int64_t n, int channels) const {
  return samples.data() + start + static_cast<size_t>((n - base) * channels);
}

void SnrMeter::Held::append(std::span<const int16_t> pcm, int channels) {
  samples.insert(samples.end(), pcm.begin(), pcm.end());
  total += static_cast<int64_t>(pcm.size()) / channels;
}

void SnrMeter::Held::drop_before(int64_t n, int channels) {
  n = std::min(n, total);
  if (n <= base) return;
  start += static_cast<size_t>((n - base) * channels);
  base = n;
  // Give the space back once most of the vector is behind us.
  if (start > samples.size() / 2) {
    samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(start));
    start = 0;
  }
}

SnrMeter::SnrMeter(int channels, int64_t max_delay_frames)
    : channels_(channels), max_delay_(max_delay_frames), bad_(channels < 1 || max_delay_frames < 0) {}

void SnrMeter::push_reference(std::span<const int16_t> pcm) {
  if (bad_) return;
  pcm = pcm.first(pcm.size() / static_cast<size_t>(channels_) * static_cast<size_t>(channels_));
  if (first_sound_ < 0) scan_for_sound(pcm);
  reference_.append(pcm, channels_);
  if (!resolved_) {
    try_resolve();
    fold_silence();
  }
  if (resolved_) accumulate();
}

void SnrMeter::push_output(std::span<const int16_t> pcm) {
  if (bad_) return;
  pcm = pcm.first(pcm.size() / static_cast<size_t>(channels_) * static_cast<size_t>(channels_));
  output_.append(pcm, channels_);
  if (!resolved_) {
    try_resolve();
    fold_silence();
  }
  if (resolved_) accumulate();
}

void SnrMeter::scan_for_sound(std::span<const int16_t> pcm) {
  for (size_t i = 0; i < pcm.size(); ++i) {
    if (std::abs(pcm[i]) > kSilence) {
      first_sound_ = reference_.total + static_cast<int64_t>(i / static_cast<size_t>(channels_));
      return;
    }
  }
}

// The excerpt starts at the first sound unless the programme ends within an
// excerpt of it; then the last excerpt is searched (see finish()).
void SnrMeter::try_resolve() {
  if (first_sound_ < 0 || reference_.total < first_sound_ + kExcerptFrames ||
      output_.total < first_sound_ + kExcerptFrames + max_delay_) {
    return;
  }
  resolve(first_sound_, kExcerptFrames);
}

void SnrMeter::resolve(int64_t start, int64_t excerpt) {
  const auto ch = static_cast<size_t>(channels_);
  const int64_t window = excerpt + 2 * max_delay_;
  // Frames of one side, zero outside what was pushed; before what is held
  // they come from the head kept when leading silence was given up.
  auto copy = [&](const Held& side, const std::vector<int16_t>& head, int64_t from, int64_t count) {
    std::vector<int16_t> out(static_cast<size_t>(count) * ch, 0);
    for (int64_t i = 0; i < count; ++i) {
      const int64_t n = from + i;
      if (n < 0 || n >= side.total) continue;
      const int16_t* src = nullptr;
      if (n >= side.base) {
        src = side.frame(n, channels_);
      } else if (static_cast<size_t>(n + 1) * ch <= head.size()) {
        src = head.data() + static_cast<size_t>(n) * ch;
      } else {
        continue;
      }
      std::copy_n(src, ch, out.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(i) * ch));
    }
    return out;
  };
  const std::vector<int16_t> x = copy(reference_, folded_.head_reference, start, excerpt);
  const std::vector<int16_t> y = copy(output_, folded_.head_output, start - max_delay_, window);
  std::vector<uint64_t> energy(static_cast<size_t>(window) + 1, 0);  // prefix sums of the output's energy
  for (size_t i = 0; i < static_cast<size_t>(window); ++i) {
    uint64_t e = 0;
    for (size_t c = 0; c < ch; ++c) e += static_cast<uint64_t>(Square(y[i * ch + c]));
    energy[i + 1] = energy[i] + e;
  }
  const auto lags = static_cast<size_t>(2 * max_delay_ + 1);
  // The score of a lag: the correlation normalised by the energy of the
  // output under the excerpt. The first of equal scores wins.
  auto output_energy = [&](size_t k) {
    return static_cast<double>(energy[k + static_cast<size_t>(excerpt)] - energy[k]);
  };
  std::vector<int64_t> corr(lags, 0);
  std::vector<bool> candidate(lags, true);
  const bool silent = std::all_of(x.begin(), x.end(), [](int16_t v) { return v == 0; });
  if (!silent && lags <= kDirectLags) {
    Correlate(x.data(), x.size(), y.data(), ch, lags, corr.data());
  } else if (!silent) {
    // A wide search through transforms: only the lags whose rough score may
    // reach the best get their exact sums. The rounding of transforms this
    // size stays many orders of magnitude under `slack`.
    const std::vector<double> rough =
        CorrelateRoughly(x.data(), static_cast<size_t>(excerpt), y.data(), static_cast<size_t>(window), ch, lags);
    double x_energy = 0;
    for (int16_t v : x) x_energy += static_cast<double>(v) * v;
    const double slack = 1e-9 * std::sqrt(x_energy * static_cast<double>(energy.back()));
    double floor = -std::numeric_limits<double>::infinity();
    for (size_t k = 0; k < lags; ++k) {
      if (output_energy(k) > 0) floor = std::max(floor, (rough[k] - slack) / std::sqrt(output_energy(k)));
    }
    for (size_t k = 0; k < lags; ++k) {
      candidate[k] = output_energy(k) > 0 && (rough[k] + slack) / std::sqrt(output_energy(k)) >= floor;
      if (candidate[k]) corr[k] = Dot(x.data(), y.data() + k * ch, x.size());
    }
  }
  int64_t best = 0;
  double best_score = -std::numeric_limits<double>::infinity();
  for (size_t k = 0; k < lags; ++k) {
    if (!candidate[k] || output_energy(k) == 0) continue;
    const double score = static_cast<double>(corr[k]) / std::sqrt(output_energy(k));
    if (score > best_score) {
      best_score = score;
      best = static_cast<int64_t>(k) - max_delay_;
    }
  }
  resolved_ = true;
  delay_ = best;
  next_pair_ = std::max(folded_to_, -delay_);
  accumulate();
}

// Leading silence longer than the meter holds: its pairs are added up for
// every lag the search may choose, and the audio is let go.
void SnrMeter::fold_silence() {
  const auto ch = static_cast<size_t>(channels_);
  const int64_t lags = 2 * max_delay_ + 1;
  while (first_sound_ < 0 && reference_.total - folded_to_ > kMaxHeldFrames &&
         output_.total >= std::max(folded_to_ + kFoldFrames, kExcerptFrames) + max_delay_) {
    if (folded_to_ == 0) {
      // Should the programme never sound, its first excerpt is the one searched.
      folded_.head_reference.assign(reference_.frame(0, channels_),
                                    reference_.frame(0, channels_) + static_cast<size_t>(kExcerptFrames) * ch);
      folded_.head_output.assign(output_.frame(0, channels_),
                                 output_.frame(0, channels_) + static_cast<size_t>(kExcerptFrames + max_delay_) * ch);
      folded_.signal.assign(static_cast<size_t>(lags), 0);
      folded_.noise.assign(static_cast<size_t>(lags), 0);
      folded_.pairs.assign(static_cast<size_t>(lags), 0);
    }
    const int64_t p = folded_to_;
    const int16_t* r = reference_.frame(p, channels_);
    const bool zero = std::all_of(r, r + static_cast<size_t>(kFoldFrames) * ch, [](int16_t s) { return s == 0; });
    // Energy prefix sums of the reference block and of the output it can meet.
    std::vector<uint64_t> ref_energy(static_cast<size_t>(kFoldFrames) + 1, 0);
    for (size_t i = 0; i < static_cast<size_t>(kFoldFrames); ++i) {
      uint64_t e = 0;
      for (size_t c = 0; c < ch; ++c) e += static_cast<uint64_t>(Square(r[i * ch + c]));
      ref_energy[i + 1] = ref_energy[i] + e;
    }
    const int64_t out_from = p - max_delay_, out_count = kFoldFrames + 2 * max_delay_;
    std::vector<uint64_t> out_energy(static_cast<size_t>(out_count) + 1, 0);
    for (int64_t i = 0; i < out_count; ++i) {
      uint64_t e = 0;
      if (out_from + i >= 0) {
        const int16_t* o = output_.frame(out_from + i, channels_);
        for (size_t c = 0; c < ch; ++c) e += static_cast<uint64_t>(Square(o[c]));
      }
      out_energy[static_cast<size_t>(i) + 1] = out_energy[static_cast<size_t>(i)] + e;
    }
    for (int64_t k = -max_delay_; k <= max_delay_; ++k) {
      const int64_t first = std::max(p, -k), last = p + kFoldFrames;  // pairs need output frame n + k >= 0
      if (first >= last) continue;
      const auto slot = static_cast<size_t>(k + max_delay_);
      folded_.pairs[slot] += static_cast<uint64_t>(last - first);
      folded_.signal[slot] += ref_energy[static_cast<size_t>(last - p)] - ref_energy[static_cast<size_t>(first - p)];
      if (zero) {
        folded_.noise[slot] += out_energy[static_cast<size_t>(last + k - out_from)] -
                               out_energy[static_cast<size_t>(first + k - out_from)];
        continue;
      }
      uint64_t noise = 0;
      const int16_t* o = output_.frame(first + k, channels_);
      const int16_t* rr = reference_.frame(first, channels_);
      for (size_t i = 0; i < static_cast<size_t>(last - first) * ch; ++i) {
        noise += static_cast<uint64_t>(Square(static_cast<int64_t>(o[i]) - rr[i]));
      }
      folded_.noise[slot] += noise;
    }
    folded_to_ += kFoldFrames;
    reference_.drop_before(folded_to_, channels_);
    output_.drop_before(folded_to_ - max_delay_, channels_);
  }
}

void SnrMeter::accumulate() {
  const int64_t end = std::min(reference_.total, output_.total - delay_);
  if (next_pair_ < end) {
    const int16_t* r = reference_.frame(next_pair_, channels_);
    const int16_t* o = output_.frame(next_pair_ + delay_, channels_);
    const size_t count = static_cast<size_t>(end - next_pair_) * static_cast<size_t>(channels_);
    AddErrors(r, o, count, &signal_, &noise_);
    pairs_ += static_cast<uint64_t>(end - next_pair_);
    next_pair_ = end;
  }
  reference_.drop_before(next_pair_, channels_);
  output_.drop_before(next_pair_ + delay_, channels_);
}

SnrResult SnrMeter::finish() {
  SnrResult result;
  if (bad_) return result;
  bad_ = true;  // nothing more is taken
  if (!resolved_) {
    const int64_t total = reference_.total;
    if (total == 0 || output_.total == 0) return result;
    // No excerpt's worth after the first sound: the last excerpt of the programme.
    const int64_t sound = std::max<int64_t>(first_sound_, 0);
    const int64_t start = std::min(sound, total > kExcerptFrames ? total - kExcerptFrames : 0);
    resolve(start, std::min(total - start, kExcerptFrames));
  }
  uint64_t signal = signal_, noise = noise_, pairs = pairs_;
  if (!folded_.pairs.empty()) {
    const auto slot = static_cast<size_t>(delay_ + max_delay_);
    signal += folded_.signal[slot];
    noise += folded_.noise[slot];
    pairs += folded_.pairs[slot];
  }
  result.delay_frames = delay_;
  // A silent reference says nothing about a output that is not silent.
  if (pairs == 0 || (signal == 0 && noise != 0)) return result;
  result.ok = true;
  result.compared_frames = pairs;
  result.snr_db = noise > 0 ? 10 * std::log10(static_cast<double>(signal) / static_cast<double>(noise))
                            : std::numeric_limits<double>::infinity();
  return result;
}

SnrResult snr_db(std::span<const int16_t> reference, std::span<const int16_t> output, int channels,
                 int64_t max_delay_frames) {
  SnrMeter meter(channels, max_delay_frames);
  if (channels < 1) return meter.finish();
  // Side by side in pieces, as a stream passes: the meter holds little.
  const size_t piece = 8192 * static_cast<size_t>(channels);
  for (size_t at = 0; at < std::max(reference.size(), output.size()); at += piece) {
    if (at < reference.size()) meter.push_reference(reference.subspan(at, std::min(piece, reference.size() - at)));
    if (at < output.size()) meter.push_output(output.subspan(at, std::min(piece, output.size() - at)));
  }
  return meter.finish();
}

}  // namespace sim::audio
