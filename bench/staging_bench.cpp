// The host's cost of one small staging file: open, records, close, through
// the installed service slots as the module calls them. Prints the median
// microseconds of each cycle over several rounds.
//   qavx_staging_bench [CYCLES [ROUNDS]]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "host/names.h"
#include "minihost/files.h"

namespace {

namespace host = qavx::host;
using Clock = std::chrono::steady_clock;

// Runs two cycles against the minihost's file services and times them. main installs the service
// slots, has two staging names assigned, fills the input file directly, then hands read_cycle and
// write_cycle to median_us. Both cycles open through the same helper and move their records
// through the handle's own operations. A cycle that reports failure ends the process, so the
// printed figures come from completed cycles.
constexpr int kDefaultCycles = 2000;
constexpr int kDefaultRounds = 7;
// 20 records of 50 bytes plus a line feed make 1020 bytes. read_cycle expects exactly this count
// back, so the file main writes must use the same constant.
constexpr int kRecords = 20;          // a 1 KiB file of short lines
constexpr std::size_t kRecordBytes = 50;

// Null means the open was refused; otherwise the caller must give the handle to yxclose.
host::StagingHandle* open(const host::Services& svc, const char* name, std::uint32_t mode) {
  host::StagingOpenBlock attrs{};
  attrs.mode = mode;
  attrs.recfm = host::kRecfmV;
  attrs.lrecl = 32767;
  host::StagingHandle* h = nullptr;
  return svc.yxropen(&h, name, nullptr, &attrs) == 0 ? h : nullptr;
}

// One input cycle: open, every record, close.
bool read_cycle(const host::Services& svc, const char* name) {
  host::StagingHandle* h = open(svc, name, host::kOpenInput);
  if (h == nullptr) return false;
  int n = 0;
  for (;;) {
    void* rec = nullptr;
    std::int64_t len = 0;
    // Any nonzero answer ends the loop, the end of the file included; the count checked below
    // tells a complete read from one cut short.
    if (h->ops->read(h, &rec, &len, 0) != 0) break;
    ++n;
  }
  // The close comes first in the condition, so the handle is given back even when the count is
  // wrong.
  return svc.yxclose(h) == 0 && n == kRecords;
}

// One output cycle: open, records, close.
bool write_cycle(const host::Services& svc, const char* name) {
  // Static, so the string is built once and not in every timed cycle.
  static const std::string record(kRecordBytes, 'r');
  host::StagingHandle* h = open(svc, name, host::kOpenOutput);
  if (h == nullptr) return false;
  for (int i = 0; i < kRecords; ++i) {
    if (h->ops->write(h, record.data(), static_cast<std::int64_t>(record.size()), 0, 0, 0) != 0) return false;
  }
  return svc.yxclose(h) == 0;
}

// Each round yields one mean, its time divided by its cycles: 2000 cycles in 30000 us count as 15
// us. The median over the rounds then keeps a single disturbed round from moving the result.
template <typename Fn>
double median_us(int cycles, int rounds, Fn&& cycle) {
  std::vector<double> per;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    for (int i = 0; i < cycles; ++i) {
      if (!cycle()) {
        std::fprintf(stderr, "a cycle failed\n");
        std::exit(1);
      }
    }
    per.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / cycles);
  }
  std::sort(per.begin(), per.end());
  // Seven rounds give index 3, the middle; four give index 2, the upper of the two middle ones,
  // with no averaging. main rejects zero rounds, so the vector is not empty here.
  return per[per.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // atoi turns text that is no number into 0, which the check below answers with the usage line.
  const int cycles = argc > 1 ? std::atoi(argv[1]) : kDefaultCycles;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : kDefaultRounds;
  if (cycles <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: %s [CYCLES [ROUNDS]]\n", argv[0]);
    return 2;
  }
  minihost::Settings settings;
  minihost::FileServices files(settings);
  host::Services svc{};
  files.install(svc);
  char in_name[8], out_name[8];
  if (svc.yxrasgn(in_name, nullptr, host::kTempEngine, 0, 0, 0) != 0 ||
      svc.yxrasgn(out_name, nullptr, host::kTempEngine, 0, 0, 0) != 0) {
    std::fprintf(stderr, "no staging file\n");
    return 1;
  }
  {
    // The block ends the stream's life, so the records are flushed and the file closed before the
    // first read cycle opens it.
    std::ofstream f(files.path_of(in_name), std::ios::binary);
    for (int i = 0; i < kRecords; ++i) f << std::string(kRecordBytes, 'x') << '\n';
  }
  const double in_us = median_us(cycles, rounds, [&] { return read_cycle(svc, in_name); });
  const double out_us = median_us(cycles, rounds, [&] { return write_cycle(svc, out_name); });
  std::printf("staging input  open+%d records+close: %.2f us\n", kRecords, in_us);
  std::printf("staging output open+%d records+close: %.2f us\n", kRecords, out_us);
  return 0;
}
