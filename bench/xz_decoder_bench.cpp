// The image's XZ decoder (whole-buffer mode, via xz_unpack_buffer) against
// its peers on the same streams, in one run:
//   liblzma  one lzma_stream kept across calls (its dictionary is allocated
//            once, as ours lives in the output), single thread
//   7-Zip    Debian's 7zz decoding the stream file to /dev/null, single
//            thread, less the time it takes for an empty stream (start-up)
// Payloads: real Arm code (U-Boot, the toolchain's A32 libraries), real text
// (the system's man pages), synthetic text, and random (stored) data.
// Prints MB/s of output for each and our ratio against each peer.
#include <benchmark/benchmark.h>
#include <lzma.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "decompress/decompress.h"
#include "tests/host/xz/xz_host_heap.h"

namespace {

using bytes = std::vector<uint8_t>;

// Measures decoding speed by running each payload's stream through the decoders and comparing
// throughput. main registers benchmarks for the payloads, runs them with a reporter that records
// medians under the benchmark's name, then looks those names up to print two tables. The payload
// list is built once, on first use, and the benchmarks keep pointers into it, so it must not
// change afterwards. Temporary stream files last from their first use until main unlinks them.
constexpr size_t heap_size = 64 * 1024;  // the image's scratch heap

struct payload {
  std::string name;
  bytes original;
  bytes stream;
};

// A file that cannot be opened gives an empty vector, which payloads() takes as absent.
bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bytes command_output(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  bytes out;
  uint8_t chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) out.insert(out.end(), chunk, chunk + n);
  // A failed command may have printed part of its output, so nothing of it is kept. For a pipeline
  // the shell reports the status of the last command only.
  if (pclose(pipe) != 0) out.clear();
  return out;
}

// xz reads a temporary file and only its output goes through a pipe, because popen gives one
// direction. Failure aborts, since no benchmark could use a missing stream.
bytes xz_compress(const bytes& data, const std::string& options) {
  char name[] = "/tmp/xz_bench_XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) std::abort();
  FILE* f = fdopen(fd, "wb");
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
  const std::string command = "xz --format=xz -T1 -c " + options + " < " + name;
  FILE* pipe = popen(command.c_str(), "r");
  bytes out;
  uint8_t chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) out.insert(out.end(), chunk, chunk + n);
  const int status = pclose(pipe);
  unlink(name);
  if (status != 0) std::abort();
  return out;
}

// The fixed seed gives the same text on every run. The first step makes seed 1015568748: bits from
// 8 up pick word 9, "memory", and bits from 20 up give 968, a multiple of 11, so a newline follows
// instead of a space.
bytes make_text(size_t n) {
  static const char* const words[] = {"boot", "kernel", "image", "the", "of", "decompress", "stream", "block",
                                      "index", "memory", "device", "tree", "and", "a", "firmware", "cache"};
  bytes out;
  uint32_t seed = 1;
  while (out.size() < n) {
    seed = seed * 1664525u + 1013904223u;
    const char* w = words[(seed >> 8) % std::size(words)];
    out.insert(out.end(), w, w + std::strlen(w));
    out.push_back((seed >> 20) % 11 == 0 ? '\n' : ' ');
  }
  // The loop adds whole words and can overshoot, so the tail is cut to give exactly n bytes.
  out.resize(n);
  return out;
}

bytes make_random(size_t n) {
  bytes out(n);
  uint32_t seed = 7;
  for (auto& b : out) {
    seed = seed * 1664525u + 1013904223u;
    // The low bits of such a generator repeat after short periods (the lowest byte after 256
    // steps), which would compress, so the top byte is taken. From seed 7 the first byte is 61.
    b = static_cast<uint8_t>(seed >> 24);
  }
  return out;
}

std::vector<payload>& payloads() {
  static std::vector<payload> list = [] {
    std::vector<payload> p;
    const char* const arm_options = "--check=crc32 --arm --lzma2=preset=9e";
    bytes uboot = read_file("/usr/lib/u-boot/qemu_arm/u-boot.bin");
    if (!uboot.empty()) p.push_back({"uboot_arm", uboot, xz_compress(uboot, arm_options)});
    bytes arm_code = command_output("python3 " VOREK_BENCH_DIR "/arm_corpus.py --size 3145728 --out /dev/stdout");
    if (!arm_code.empty()) p.push_back({"arm_libs", arm_code, xz_compress(arm_code, arm_options)});
    // The man pages' troff source, in a fixed order (absent on machines installed without them).
    bytes man = command_output(
        "find /usr/share/man/man1 /usr/share/man/man3 -name '*.gz' 2>/dev/null | LC_ALL=C sort | "
        "xargs -r zcat 2>/dev/null | head -c 8388608");
    // The status of head hides failures earlier in the pipeline, so the size decides: with less
    // than the full 8388608 bytes the payload is dropped.
    if (man.size() == (8u << 20)) p.push_back({"man_pages", man, xz_compress(man, "--check=crc32 -6")});
    bytes text = make_text(4u << 20);
    p.push_back({"text", text, xz_compress(text, "--check=crc32 -6")});
    bytes random = make_random(4u << 20);
    p.push_back({"random", random, xz_compress(random, "--check=crc32 -6")});
    return p;
  }();
  return list;
}

void report_error(const char* message) {
  std::fprintf(stderr, "decoder error: %s\n", message);
  std::abort();
}

// The heap is reset before each call, so every decode is set up with the image's heap size. No
// output bound is passed, so out must already hold the whole decoded size.
void vorek_decode(const payload* p, bytes& out) {
  xz_host_heap_reset(heap_size);
  if (xz_unpack_buffer(p->stream.data(), p->stream.size(), out.data(), report_error) != 0) std::abort();
}

// One decoder kept for the whole run: each call starts a new stream on it,
// which keeps its dictionary when the size is the same.
lzma_stream& liblzma_stream() {
  static lzma_stream strm = LZMA_STREAM_INIT;
  return strm;
}

void liblzma_decode(const payload* p, bytes& out) {
  lzma_stream& strm = liblzma_stream();
  // Initialising again without lzma_end lets liblzma reuse its allocations. UINT64_MAX lifts the
  // memory limit.
  if (lzma_stream_decoder(&strm, UINT64_MAX, 0) != LZMA_OK) std::abort();
  strm.next_in = p->stream.data();
  strm.avail_in = p->stream.size();
  strm.next_out = out.data();
  strm.avail_out = out.size();
  // With all input present and LZMA_FINISH, one call must reach the end of the stream. The exact
  // total_out also rejects a stream that decodes to fewer bytes.
  if (lzma_code(&strm, LZMA_FINISH) != LZMA_STREAM_END || strm.total_out != out.size()) std::abort();
}

// ---- 7-Zip: Debian's 7zz as a separate process --------------------------------

constexpr char seven_zip[] = "/usr/bin/7zz";

// Writes the stream once per payload and returns the same path afterwards, keyed by the payload's
// address.
std::string stream_file(const payload* p) {
  static std::map<const payload*, std::string> files;
  auto it = files.find(p);
  if (it != files.end()) return it->second;
  char name[] = "/tmp/xz_bench_stream_XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) std::abort();
  FILE* f = fdopen(fd, "wb");
  fwrite(p->stream.data(), 1, p->stream.size(), f);
  fclose(f);
  return files[p] = name;
}

double seven_zip_seconds(const std::string& file) {
  // The time includes the shell that std::system starts; the start-up figure includes it too, so
  // the subtraction takes it out.
  const std::string command = std::string(seven_zip) + " e -txz -so -mmt1 " + file + " > /dev/null 2>&1";
  const auto t0 = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) std::abort();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The process start-up and exit: the median time for an empty stream.
double seven_zip_start_up() {
  static const double seconds = [] {
    payload empty{"empty", {}, xz_compress({}, "--check=crc32")};
    const std::string file = stream_file(&empty);
    std::vector<double> t;
    for (int i = 0; i < 21; ++i) t.push_back(seven_zip_seconds(file));
    unlink(file.c_str());
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
  }();
  return seconds;
}

bool have_seven_zip() { return access(seven_zip, X_OK) == 0; }

// ---- Benchmarks ------------------------------------------------------------------

void BM_vorek(benchmark::State& state, const payload* p) {
  bytes out(p->original.size());
  for (auto _ : state) {
    vorek_decode(p, out);
    benchmark::DoNotOptimize(out.data());
  }
  // Compared once after the loop, outside the timing; this checks the output of the last
  // iteration.
  if (out != p->original) state.SkipWithError("output differs");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p->original.size()));
}

void BM_liblzma(benchmark::State& state, const payload* p) {
  bytes out(p->original.size());
  for (auto _ : state) {
    liblzma_decode(p, out);
    benchmark::DoNotOptimize(out.data());
  }
  if (out != p->original) state.SkipWithError("output differs");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p->original.size()));
}

void BM_7zip(benchmark::State& state, const payload* p) {
  const std::string file = stream_file(p);
  const double start_up = seven_zip_start_up();
  // The reported time is the run less start-up. Noise can make that zero or negative for a short
  // run (0.012 s less 0.013 s), so it is held at 1e-9 or more to keep the rate finite and
  // positive.
  for (auto _ : state) state.SetIterationTime(std::max(seven_zip_seconds(file) - start_up, 1e-9));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p->original.size()));
}

// Ours and liblzma in turn within every iteration, so that both see the same
// machine load; the counters give each one's MB/s and the ratio.
void BM_paired(benchmark::State& state, const payload* p) {
  bytes out(p->original.size());
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    vorek_decode(p, out);
    benchmark::DoNotOptimize(out.data());
    auto t1 = std::chrono::steady_clock::now();
    liblzma_decode(p, out);
    benchmark::DoNotOptimize(out.data());
    auto t2 = std::chrono::steady_clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    theirs += std::chrono::duration<double>(t2 - t1).count();
  }
  // Megabytes decoded by each side: 10 iterations of 4194304 bytes are 41.9. At 0.1 s for ours and
  // 0.2 s for theirs the rates are 419.4 and 209.7 and the ratio is 2.
  const double total = static_cast<double>(state.iterations()) * static_cast<double>(p->original.size()) / 1e6;
  state.counters["vorek_MBps"] = total / ours;
  state.counters["liblzma_MBps"] = total / theirs;
  state.counters["ratio"] = theirs / ours;
}

// Keeps every run's throughput so that the ratios can be printed at the end.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> bytes_per_second;
  std::map<std::string, bool> median_seen;
  struct paired_figures {
    double ours, theirs, ratio;
  };
  std::map<std::string, paired_figures> paired;
  void ReportRuns(const std::vector<Run>& runs) override {
    // The median of the repetitions when there are several, else the single run.
    for (const Run& r : runs) {
      // Only the paired benchmark sets a ratio counter. Each counter's median is taken by itself,
      // so the ratio need not equal the quotient of the two speeds.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median" && r.counters.count("ratio") != 0) {
        // function_name is the registered name without suffixes such as /repeats:5 or
        // /manual_time, so it matches the keys main looks up.
        const std::string name = r.run_name.function_name;
        paired[name] = {r.counters.at("vorek_MBps"), r.counters.at("liblzma_MBps"), r.counters.at("ratio")};
      }
      auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      const std::string name = r.run_name.function_name;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
        median_seen[name] = true, bytes_per_second[name] = it->second;
      else if (r.run_type == Run::RT_Iteration && !median_seen[name])
        bytes_per_second[name] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const bool seven = have_seven_zip();
  for (const payload& p : payloads()) {
    using bench_fn = void (*)(benchmark::State&, const payload*);
    for (auto [name, fn] : {std::pair<std::string, bench_fn>{"vorek/", BM_vorek}, {"liblzma/", BM_liblzma}}) {
      benchmark::RegisterBenchmark((name + p.name).c_str(), fn, &p)
          ->Unit(benchmark::kMillisecond)
          ->Repetitions(5)
          ->ReportAggregatesOnly(true);
    }
    if (seven) {
      benchmark::RegisterBenchmark(("7zip/" + p.name).c_str(), BM_7zip, &p)
          ->Unit(benchmark::kMillisecond)
          ->UseManualTime()
          ->Repetitions(5)
          ->ReportAggregatesOnly(true);
    }
  }
  // Benchmarks run in registration order, so this second loop puts the paired runs after all the
  // separate ones.
  for (const payload& p : payloads()) {
    benchmark::RegisterBenchmark(("paired/" + p.name).c_str(), BM_paired, &p)
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
  }
  benchmark::Initialize(&argc, argv);
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (!seven) std::printf("\n%s is missing (Debian package 7zip): no 7-Zip figures\n", seven_zip);
  std::printf("\nMB/s of output (median of 5); ratio = our speed / the peer's\n");
  std::printf("%-10s %9s %8s %8s %8s %9s %9s %9s\n", "payload", "size", "vorek", "liblzma", "7-Zip", "/liblzma",
              "/7-Zip", "/fastest");
  for (const payload& p : payloads()) {
    // Names that did not run, for example because of a benchmark filter, read as 0 from the map; a
    // row lacking our figure or liblzma's is skipped.
    const double ours = reporter.bytes_per_second["vorek/" + p.name] / 1e6;
    const double lib = reporter.bytes_per_second["liblzma/" + p.name] / 1e6;
    const double sz = reporter.bytes_per_second["7zip/" + p.name] / 1e6;
    if (ours == 0 || lib == 0) continue;
    // sz is 0 without 7-Zip figures, so the fastest peer is then liblzma. With ours 120, liblzma
    // 100 and 7-Zip 150 the ratios are 1.20x, 0.80x and 0.80x.
    const double fastest = std::max(lib, sz);
    std::printf("%-10s %9zu %8.1f %8.1f %8.1f %8.2fx ", p.name.c_str(), p.original.size(), ours, lib, sz,
                ours / lib);
    if (sz > 0)
      std::printf("%8.2fx %8.2fx\n", ours / sz, ours / fastest);
    else
      std::printf("%9s %8.2fx\n", "-", ours / fastest);
  }
  std::printf("\nOurs and liblzma alternating in each iteration (median of 5):\n");
  std::printf("%-10s %12s %12s %8s\n", "payload", "vorek MB/s", "liblzma MB/s", "ratio");
  for (const payload& p : payloads()) {
    auto it = reporter.paired.find("paired/" + p.name);
    if (it == reporter.paired.end()) continue;
    std::printf("%-10s %12.1f %12.1f %7.2fx\n", p.name.c_str(), it->second.ours, it->second.theirs, it->second.ratio);
  }
  // Removal uses the paths remembered by stream_file, so it has to come after the last benchmark.
  for (const payload& p : payloads()) unlink(stream_file(&p).c_str());
  benchmark::Shutdown();
  return 0;
}
