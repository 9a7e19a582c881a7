// Single-threaded throughput of each conversion at PAL and full-HD sizes,
// on each of our paths and beside libyuv and swscale. The peers use their
// own colour matrices; only speed is compared. After the usual table a
// summary gives megapixels per second and our default path's ratio to the
// faster peer for each format and size.
//
// The machine is shared, so its speed drifts from second to second. Unless
// told otherwise every benchmark is repeated in random interleaved order
// and the summary takes each one's median, so that a slow stretch falls on
// ours and the peers alike instead of on whichever ran during it.
//
// Processors without AVX2 run our SSSE3 rows; the "-ssse3" peers are the
// same libraries held to the instructions such a processor has, so the
// last column compares like with like.
#include <benchmark/benchmark.h>
#include <libyuv.h>

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "colour/colour.h"

namespace {

struct Size {
  int width, height;
  std::string Name() const { return std::to_string(width) + "x" + std::to_string(height); }
};
const Size kSizes[] = {{704, 576}, {1920, 1080}};

enum class Format { Rgb32, Rgb24, Rgb565, Uyvy, Copy };
const char* FormatName(Format f) {
  switch (f) {
    case Format::Rgb32: return "RGB32";
    case Format::Rgb24: return "RGB24";
    case Format::Rgb565: return "RGB565";
    case Format::Uyvy: return "UYVY";
    case Format::Copy: return "YV12copy";
  }
  return "?";
}
struct FreeDeleter {
  void operator()(std::uint8_t* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<std::uint8_t, FreeDeleter>;
Buffer Allocate(std::size_t bytes) {
  return Buffer(static_cast<std::uint8_t*>(std::aligned_alloc(64, (bytes + 63) / 64 * 64)));
}

// One decoded picture in the decoder's layout: luma, Cr, Cb.
struct Picture {
  Size size;
  Buffer data, out;
  std::uint8_t *y, *cr, *cb;
  explicit Picture(Size s) : size(s) {
    const std::size_t luma = static_cast<std::size_t>(s.width) * s.height;
    data = Allocate(luma * 3 / 2);
    out = Allocate(luma * 4);
    std::mt19937 rng(42);
    for (std::size_t i = 0; i < luma * 3 / 2; ++i) data.get()[i] = static_cast<std::uint8_t>(rng());
    y = data.get();
    cr = y + luma;
    cb = cr + luma / 4;
    std::fill(out.get(), out.get() + luma * 4, 0);
  }
};

void Count(benchmark::State& state, const Size& s) {
  state.counters["Mpx/s"] = benchmark::Counter(s.width * s.height / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void Ours(benchmark::State& state, Format f, Size s, ColourPath path) {
  if (!SetColourPath(path)) {
    state.SkipWithError("path not supported");
    return;
  }
  Picture p(s);
  const int w = s.width, h = s.height;
  for (auto _ : state) {
    switch (f) {
      case Format::Rgb32: ConvertYV12ToRGB32(p.y, p.cb, p.cr, p.out.get(), w * 4, w, h); break;
      case Format::Rgb24: ConvertYV12ToRGB24(p.y, p.cb, p.cr, p.out.get(), w * 3, w, h); break;
      case Format::Rgb565: ConvertYV12ToRGB565(p.y, p.cb, p.cr, p.out.get(), w * 2, w, h); break;
      case Format::Uyvy: ConvertYV12ToUYVY(p.y, p.cb, p.cr, p.out.get(), w * 2, w / 2, h); break;
      case Format::Copy: CopyYV12Picture(p.y, p.out.get(), w, w, h); break;
    }
    benchmark::ClobberMemory();
  }
  Count(state, s);
}

// Holds libyuv and libavutil to SSSE3 and below while it lives.
class Ssse3Only {
 public:
  explicit Ssse3Only(bool on) : on_(on) {
    if (!on_) return;
    libyuv::MaskCpuFlags(libyuv::kCpuInitialized | libyuv::kCpuHasX86 | libyuv::kCpuHasSSE2 | libyuv::kCpuHasSSSE3);
    av_force_cpu_flags(AV_CPU_FLAG_MMX | AV_CPU_FLAG_MMXEXT | AV_CPU_FLAG_SSE | AV_CPU_FLAG_SSE2 | AV_CPU_FLAG_SSE3 |
                       AV_CPU_FLAG_SSSE3);
  }
  ~Ssse3Only() {
    if (!on_) return;
    libyuv::MaskCpuFlags(-1);
    av_force_cpu_flags(-1);
  }
  Ssse3Only(const Ssse3Only&) = delete;
  Ssse3Only& operator=(const Ssse3Only&) = delete;

 private:
  bool on_;
};

void Libyuv(benchmark::State& state, Format f, Size s, bool ssse3) {
  const Ssse3Only limit(ssse3);
  Picture p(s);
  const int w = s.width, h = s.height, c = w / 2;
  std::uint8_t* o = p.out.get();
  for (auto _ : state) {
    switch (f) {
      case Format::Rgb32: libyuv::I420ToARGB(p.y, w, p.cb, c, p.cr, c, o, w * 4, w, h); break;
      case Format::Rgb24: libyuv::I420ToRGB24(p.y, w, p.cb, c, p.cr, c, o, w * 3, w, h); break;
      case Format::Rgb565: libyuv::I420ToRGB565(p.y, w, p.cb, c, p.cr, c, o, w * 2, w, h); break;
      case Format::Uyvy: libyuv::I420ToUYVY(p.y, w, p.cb, c, p.cr, c, o, w * 2, w, h); break;
      case Format::Copy: {
        const std::size_t luma = static_cast<std::size_t>(w) * h;
        libyuv::I420Copy(p.y, w, p.cr, c, p.cb, c, o, w, o + luma, c, o + luma + luma / 4, c, w, h);
        break;
      }
    }
    benchmark::ClobberMemory();
  }
  Count(state, s);
}

void Swscale(benchmark::State& state, Format f, Size s, bool ssse3) {
  const Ssse3Only limit(ssse3);
  Picture p(s);
  const int w = s.width, h = s.height, c = w / 2;
  AVPixelFormat target = AV_PIX_FMT_BGRA;
  int strides[3] = {w * 4, 0, 0};
  std::uint8_t* o = p.out.get();
  const std::size_t luma = static_cast<std::size_t>(w) * h;
  std::uint8_t* planes[3] = {o, nullptr, nullptr};
  switch (f) {
    case Format::Rgb32: break;
    case Format::Rgb24: target = AV_PIX_FMT_BGR24; strides[0] = w * 3; break;
    case Format::Rgb565: target = AV_PIX_FMT_RGB565LE; strides[0] = w * 2; break;
    case Format::Uyvy: target = AV_PIX_FMT_UYVY422; strides[0] = w * 2; break;
    case Format::Copy:
      target = AV_PIX_FMT_YUV420P;
      strides[0] = w; strides[1] = c; strides[2] = c;
      planes[1] = o + luma; planes[2] = o + luma + luma / 4;
      break;
  }
  SwsContext* context =
      sws_getContext(w, h, AV_PIX_FMT_YUV420P, w, h, target, SWS_POINT, nullptr, nullptr, nullptr);
  if (context == nullptr) {
    state.SkipWithError("no swscale context");
    return;
  }
  const std::uint8_t* const source[3] = {p.y, p.cb, p.cr};
  const int sourceStrides[3] = {w, c, c};
  for (auto _ : state) {
    sws_scale(context, source, sourceStrides, 0, h, planes, strides);
    benchmark::ClobberMemory();
  }
  sws_freeContext(context);
  Count(state, s);
}

// Collects Mpx/s per (format and size, implementation) for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      // With repetitions only the median stands for a benchmark; a single
      // run stands for itself.
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (!median && (run.run_type != Run::RT_Iteration || run.repetitions > 1)) continue;
      const std::string name = run.run_name.str();
      const auto slash = name.rfind('/');
      const auto it = run.counters.find("Mpx/s");
      if (slash == std::string::npos || it == run.counters.end()) continue;
      const std::string group = name.substr(0, slash), who = name.substr(slash + 1);
      rates_[group][who] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-22s %10s %10s %10s %10s %10s %10s %10s %10s  %-15s %s\n", "format/size", "ours", "reference",
                "sse2", "ssse3", "avx2", "avx512", "libyuv", "swscale", "ours/best peer", "ssse3/best ssse3 peer");
    const std::string ours = std::string("ours-") + ColourPathName(best_);
    for (const std::string& group : order_) {
      if (!rates_.count(group)) continue;
      auto& r = rates_[group];
      auto get = [&](const std::string& k) { return r.count(k) ? r[k] : 0.0; };
      const double mine = get(group.rfind("YV12copy", 0) == 0 ? "ours" : ours);
      const double peer = std::max(get("libyuv"), get("swscale"));
      const double ssse3Peer = std::max(get("libyuv-ssse3"), get("swscale-ssse3"));
      char ssse3Ratio[32] = "-";
      if (ssse3Peer > 0) std::snprintf(ssse3Ratio, sizeof ssse3Ratio, "%.2fx", get("ours-ssse3") / ssse3Peer);
      char ratio[32];
      std::snprintf(ratio, sizeof ratio, "%.2fx", peer > 0 ? mine / peer : 0.0);
      std::printf("%-22s %10.0f %10.0f %10.0f %10.0f %10.0f %10.0f %10.0f %10.0f  %-15s %s\n", group.c_str(), mine,
                  get("ours-reference"), get("ours-sse2"), get("ours-ssse3"), get("ours-avx2"), get("ours-avx512"),
                  get("libyuv"), get("swscale"), ratio, ssse3Ratio);
    }
    std::printf("(megapixels per second; ours = the default path, %s)\n", ColourPathName(best_));
  }

  ColourPath best_ = ColourPath::Reference;
  std::vector<std::string> order_;  // groups as registered; runs come interleaved

 private:
  std::map<std::string, std::map<std::string, double>> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  const ColourPath best = GetColourPath();
  SummaryReporter reporter;
  reporter.best_ = best;
  for (Format f : {Format::Rgb32, Format::Rgb24, Format::Rgb565, Format::Uyvy, Format::Copy})
    for (const Size& s : kSizes) {
      const std::string group = std::string(FormatName(f)) + "/" + s.Name();
      reporter.order_.push_back(group);
      if (f == Format::Copy) {
        benchmark::RegisterBenchmark((group + "/ours").c_str(), Ours, f, s, best);
      } else {
        for (ColourPath p : {ColourPath::Reference, ColourPath::Sse2, ColourPath::Ssse3, ColourPath::Avx2,
                              ColourPath::Avx512})
          if (ColourPathSupported(p))
            benchmark::RegisterBenchmark((group + "/ours-" + ColourPathName(p)).c_str(), Ours, f, s, p);
      }
      benchmark::RegisterBenchmark((group + "/libyuv").c_str(), Libyuv, f, s, false);
      benchmark::RegisterBenchmark((group + "/swscale").c_str(), Swscale, f, s, false);
      if (f != Format::Copy && ColourPathSupported(ColourPath::Ssse3)) {
        benchmark::RegisterBenchmark((group + "/libyuv-ssse3").c_str(), Libyuv, f, s, true);
        benchmark::RegisterBenchmark((group + "/swscale-ssse3").c_str(), Swscale, f, s, true);
      }
    }
  // Defaults for a fair comparison on a shared machine; flags given on the
  // command line come later and win.
  std::vector<char*> args(argv, argv + argc);
  static char repetitions[] = "--benchmark_repetitions=7";
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static char minTime[] = "--benchmark_min_time=0.1";
  static char aggregates[] = "--benchmark_report_aggregates_only=true";
  args.insert(args.begin() + 1, {repetitions, interleave, minTime, aggregates});
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  argv = args.data();
  argc = count;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
