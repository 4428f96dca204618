// Reading an upload body: one large file part, and a hostile body of the
// same size made of near-delimiters (CRLF "--" boundary followed by a
// letter) that the reader must look at and pass over. The baseline is a
// bare search for the delimiter through the same bytes, the least any reader
// must do; the ratios show what the reader adds and that hostile bytes cost
// no more than a constant factor.
#include <benchmark/benchmark.h>

#include <string>

#include "base/multipart.h"
#include "ratio_reporter.h"

namespace {

constexpr std::string_view kBoundary = "------------------------9baf2ff8e61286db";

std::string file_body(std::size_t size) {
  std::string content(size, '\0');
  std::uint32_t x = 12345;
  for (char& c : content) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  std::string body = "--" + std::string(kBoundary) +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n";
  body += content;
  body += "\r\n--" + std::string(kBoundary) + "--\r\n";
  return body;
}

std::string hostile_body(std::size_t size) {
  std::string body = "--" + std::string(kBoundary) + "\r\n\r\n";
  const std::string near = "\r\n--" + std::string(kBoundary) + "x";
  while (body.size() < size) body += near;
  body += "\r\n--" + std::string(kBoundary) + "--\r\n";
  return body;
}

void read_all(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    auto parts = base::read_multipart(body, kBoundary);
    if (!parts || parts->size() != 1) state.SkipWithError("the body did not read as one part");
    benchmark::DoNotOptimize(parts);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void search_all(benchmark::State& state, const std::string& body) {
  const std::string delimiter = "\r\n--" + std::string(kBoundary);
  for (auto _ : state) {
    std::size_t count = 0;
    for (std::size_t at = body.find(delimiter); at != std::string::npos;
         at = body.find(delimiter, at + 1)) {
      ++count;
    }
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_ReadFilePart(benchmark::State& state) {
  read_all(state, file_body(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_ReadFilePart)->Arg(1 << 20)->Arg(30 << 20);

void BM_Baseline_SearchFilePart(benchmark::State& state) {
  search_all(state, file_body(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_Baseline_SearchFilePart)->Arg(1 << 20)->Arg(30 << 20);

void BM_ReadHostilePart(benchmark::State& state) {
  read_all(state, hostile_body(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_ReadHostilePart)->Arg(1 << 20)->Arg(30 << 20);

void BM_Baseline_SearchHostilePart(benchmark::State& state) {
  search_all(state, hostile_body(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_Baseline_SearchHostilePart)->Arg(1 << 20)->Arg(30 << 20);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_with_ratios(argc, argv, [](const bench::RatioReporter& r) {
    for (const char* size : {"1048576", "31457280"}) {
      for (const char* kind : {"FilePart", "HostilePart"}) {
        r.print_ratio(std::string("BM_Read") + kind + "/" + size,
                      std::string("BM_Baseline_Search") + kind + "/" + size, "bytes_per_second",
                      "B/s");
      }
    }
    // Hostile bytes against ordinary ones, both read by the reader.
    r.print_ratio("BM_ReadHostilePart/31457280", "BM_ReadFilePart/31457280", "bytes_per_second",
                  "B/s");
  });
}
