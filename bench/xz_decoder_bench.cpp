// The image's XZ decoder (whole-buffer mode, via xz_unpack_buffer) against
// liblzma (single thread, buffer to buffer) on the same streams, in one run.
// Prints MB/s of output for both and their ratio.
#include <benchmark/benchmark.h>
#include <lzma.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "decompress/decompress.h"
#include "tests/host/xz/xz_host_heap.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr size_t heap_size = 64 * 1024;  // the image's scratch heap

struct payload {
  std::string name;
  bytes original;
  bytes stream;
};

bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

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
  out.resize(n);
  return out;
}

bytes make_random(size_t n) {
  bytes out(n);
  uint32_t seed = 7;
  for (auto& b : out) {
    seed = seed * 1664525u + 1013904223u;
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

void BM_vorek(benchmark::State& state, const payload* p) {
  bytes out(p->original.size());
  for (auto _ : state) {
    xz_host_heap_reset(heap_size);
    if (xz_unpack_buffer(p->stream.data(), p->stream.size(), out.data(), report_error) != 0) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  if (out != p->original) state.SkipWithError("output differs");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p->original.size()));
}

void BM_liblzma(benchmark::State& state, const payload* p) {
  bytes out(p->original.size());
  for (auto _ : state) {
    uint64_t memlimit = UINT64_MAX;
    size_t in_pos = 0, out_pos = 0;
    if (lzma_stream_buffer_decode(&memlimit, 0, nullptr, p->stream.data(), &in_pos, p->stream.size(), out.data(),
                                  &out_pos, out.size()) != LZMA_OK)
      std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  if (out != p->original) state.SkipWithError("output differs");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p->original.size()));
}

void vorek_decode(const payload* p, bytes& out) {
  xz_host_heap_reset(heap_size);
  if (xz_unpack_buffer(p->stream.data(), p->stream.size(), out.data(), report_error) != 0) std::abort();
}

void liblzma_decode(const payload* p, bytes& out) {
  uint64_t memlimit = UINT64_MAX;
  size_t in_pos = 0, out_pos = 0;
  if (lzma_stream_buffer_decode(&memlimit, 0, nullptr, p->stream.data(), &in_pos, p->stream.size(), out.data(),
                                &out_pos, out.size()) != LZMA_OK)
    std::abort();
}

// Both decoders in turn within every iteration, so that both see the same
// machine load; the counters give each one's MB/s and their ratio.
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
  const double total = static_cast<double>(state.iterations()) * static_cast<double>(p->original.size()) / 1e6;
  state.counters["vorek_MBps"] = total / ours;
  state.counters["liblzma_MBps"] = total / theirs;
  state.counters["ratio"] = theirs / ours;
}

// Keeps every run's throughput so that the ratio can be printed at the end.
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
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median" && r.counters.count("ratio") != 0) {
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
  for (const payload& p : payloads()) {
    benchmark::RegisterBenchmark(("vorek/" + p.name).c_str(), BM_vorek, &p)
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark(("liblzma/" + p.name).c_str(), BM_liblzma, &p)
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
  }
  for (const payload& p : payloads()) {
    benchmark::RegisterBenchmark(("paired/" + p.name).c_str(), BM_paired, &p)
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
  }
  benchmark::Initialize(&argc, argv);
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%-12s %10s %12s %12s %8s\n", "payload", "size", "vorek MB/s", "liblzma MB/s", "ratio");
  for (const payload& p : payloads()) {
    const double ours = reporter.bytes_per_second["vorek/" + p.name] / 1e6;
    const double theirs = reporter.bytes_per_second["liblzma/" + p.name] / 1e6;
    if (ours == 0 || theirs == 0) continue;
    std::printf("%-12s %10zu %12.1f %12.1f %7.2fx\n", p.name.c_str(), p.original.size(), ours, theirs, ours / theirs);
  }
  std::printf("\nAlternating in each iteration (median of 5):\n");
  std::printf("%-12s %12s %12s %8s\n", "payload", "vorek MB/s", "liblzma MB/s", "ratio");
  for (const payload& p : payloads()) {
    auto it = reporter.paired.find("paired/" + p.name);
    if (it == reporter.paired.end()) continue;
    std::printf("%-12s %12.1f %12.1f %7.2fx\n", p.name.c_str(), it->second.ours, it->second.theirs, it->second.ratio);
  }
  benchmark::Shutdown();
  return 0;
}
