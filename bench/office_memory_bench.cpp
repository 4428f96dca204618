// What large spreadsheet conversions leave resident in the server: the
// `pellixcore` binary of this build (shipped) and, when
// PELLIXCORE_BASELINE_BINARY names one, another build of it (baseline: for
// instance the main branch's release binary), each converting the same
// workbook three times at once through POST /api/document/convert. The
// workbook is made here with the project's ZIP writer: one sheet of 4,096 x
// 1,024 cells (4,194,304, the most a conversion reads), every cell the one
// shared 55-character string.
//
//   idle_MB      VmRSS of the started server before any conversion
//   peak_MB      VmHWM during the three conversions
//   after_5s_MB  VmRSS 5 s after the last answer
//   after_60s_MB VmRSS a minute after the last answer
//   answer_MB    the size of one answer (read by curl)
//
// The ratios of after_60s to idle and of shipped to baseline are printed at
// the end. Run from the release build:
//   PELLIXCORE_BASELINE_BINARY=/path/to/other/pellixcore \
//     build/release/bench/office_memory_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "quroui_file/zip_writer.h"
#include "ratio_reporter.h"
#include "smoke.h"
#include "support/child_process.h"
#include "support/process_memory.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using quroui::testkit::ServerProcess;
using quroui::testkit::TempDir;

double mib(std::int64_t kib) { return static_cast<double>(kib) / 1024.0; }

// "A", "B", … "AMJ" for the 1-based column `n`.
std::string column_name(int n) {
  std::string out;
  while (n > 0) {
    const int digit = (n - 1) % 26;
    out.insert(out.begin(), static_cast<char>('A' + digit));
    n = (n - 1) / 26;
  }
  return out;
}

std::string sheet_xml(int rows, int cols) {
  std::vector<std::string> columns;
  for (int c = 1; c <= cols; ++c) columns.push_back(column_name(c));
  std::string xml =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)";
  xml.reserve(static_cast<std::size_t>(rows) * cols * 30);
  for (int r = 1; r <= rows; ++r) {
    const std::string row = std::to_string(r);
    xml += "<row r=\"" + row + "\">";
    for (const auto& column : columns) {
      xml += "<c r=\"";
      xml += column;
      xml += row;
      xml += "\" t=\"s\"><v>0</v></c>";
    }
    xml += "</row>";
  }
  xml += "</sheetData></worksheet>";
  return xml;
}

// The workbook at `path`; false when it could not be written.
bool write_workbook(const fs::path& path, int rows, int cols) {
  const std::string text(55, 'x');
  const std::vector<std::pair<std::string, std::string>> parts = {
      {"[Content_Types].xml",
       R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
       R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
       R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
       R"(<Default Extension="xml" ContentType="application/xml"/>)"
       R"(<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)"
       R"(<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)"
       R"(<Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/>)"
       R"(</Types>)"},
      {"_rels/.rels",
       R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
       R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
       R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/>)"
       R"(</Relationships>)"},
      {"xl/workbook.xml",
       R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
       R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
       R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
       R"(<sheets><sheet name="Big" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
      {"xl/_rels/workbook.xml.rels",
       R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
       R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
       R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>)"
       R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/>)"
       R"(</Relationships>)"},
      {"xl/sharedStrings.xml",
       R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
       R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" count="1" )"
       R"(uniqueCount="1"><si><t>)" +
           text + "</t></si></sst>"},
      {"xl/worksheets/sheet1.xml", sheet_xml(rows, cols)},
  };
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  auto zip = quroui::file::ZipWriter::open(fd, 0);
  bool ok = zip.has_value();
  for (const auto& [name, data] : parts) {
    ok = ok && zip->start_entry(name, data.size()).has_value() &&
         zip->write_entry_data(data).has_value();
  }
  ok = ok && zip->finish().has_value();
  return ::close(fd) == 0 && ok;
}

struct Arm {
  const char* name;
  std::string binary;  // empty: the arm is skipped
};

std::vector<Arm> arms() {
  const char* baseline = std::getenv("PELLIXCORE_BASELINE_BINARY");
  return {{"baseline", baseline != nullptr ? baseline : ""}, {"shipped", PELLIXCORE_BINARY}};
}

void BM_ThreeLargeConversions(benchmark::State& state) {
  const Arm arm = arms()[state.range(0)];
  state.SetLabel(arm.name);
  if (arm.binary.empty()) {
    state.SkipWithError("PELLIXCORE_BASELINE_BINARY is not set");
    return;
  }
  const bool smoke = bench::smoke_mode();
  TempDir files("pellixcore-office-memory");
  const fs::path workbook = files.path() / "big.xlsx";
  if (!write_workbook(workbook, smoke ? 20 : 4096, smoke ? 10 : 1024)) {
    state.SkipWithError("the workbook could not be written");
    return;
  }
  const std::string body =
      nlohmann::json{{"file_path", workbook.string()}, {"to", "excel-json"}}.dump();
  for (auto _ : state) {
    TempDir data("pellixcore-office-memory-data");
    ServerProcess server(arm.binary, ServerProcess::local_arguments(
                                         data.path(), {"--managed-resources-mode", "bundled"}));
    if (!server.wait_for_announcement()) {
      state.SkipWithError("the server did not start");
      return;
    }
    for (int i = 0; i < 3; ++i) server.get("/health");
    std::this_thread::sleep_for(std::chrono::seconds(smoke ? 0 : 2));
    const pid_t pid = server.pid();
    const std::int64_t idle = quroui::testkit::process_memory_kib(pid, "VmRSS");
    quroui::testkit::reset_resident_peak(pid);

    // curl reads the answers (a quarter of a gigabyte each) and drops them.
    const std::string url =
        "http://127.0.0.1:" + std::to_string(server.port()) + "/api/document/convert";
    std::vector<std::size_t> sizes(3, 0);
    std::vector<std::thread> clients;
    for (int c = 0; c < 3; ++c) {
      clients.emplace_back([&, c] {
        auto r = quroui::testkit::run_process(
            {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{size_download}", "-H",
             "Content-Type: application/json", "--data-binary", body, url},
            std::chrono::minutes(10));
        unsigned code = 0;
        unsigned long long size = 0;
        if (r.status == 0 && std::sscanf(r.out.c_str(), "%u %llu", &code, &size) == 2 &&
            code == 200) {
          sizes[c] = size;
        }
      });
    }
    for (auto& client : clients) client.join();
    const std::int64_t peak = quroui::testkit::process_memory_kib(pid, "VmHWM");
    for (std::size_t size : sizes) {
      if (size == 0) {
        state.SkipWithError("a conversion failed");
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(smoke ? 0 : 5));
    const std::int64_t after_5s = quroui::testkit::process_memory_kib(pid, "VmRSS");
    std::this_thread::sleep_for(std::chrono::seconds(smoke ? 0 : 55));
    const std::int64_t after_60s = quroui::testkit::process_memory_kib(pid, "VmRSS");

    state.counters["idle_MB"] = mib(idle);
    state.counters["peak_MB"] = mib(peak);
    state.counters["after_5s_MB"] = mib(after_5s);
    state.counters["after_60s_MB"] = mib(after_60s);
    state.counters["answer_MB"] = static_cast<double>(sizes[0]) / (1024.0 * 1024.0);
    server.stop(SIGTERM);
  }
}
BENCHMARK(BM_ThreeLargeConversions)
    ->DenseRange(0, 1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench::run_with_ratios(argc, argv, [](const bench::RatioReporter& r) {
    const std::string baseline = "BM_ThreeLargeConversions/0/iterations:1/real_time";
    const std::string shipped = "BM_ThreeLargeConversions/1/iterations:1/real_time";
    for (const auto& [name, run] : {std::pair{"baseline", baseline}, {"shipped", shipped}}) {
      const auto idle = r.mean(run, "idle_MB");
      const auto settled = r.mean(run, "after_60s_MB");
      if (idle && settled && *idle > 0) {
        std::printf("%s: resident a minute after / idle = %.2f (%.0f MB / %.0f MB)\n", name,
                    *settled / *idle, *settled, *idle);
      }
    }
    r.print_ratio(shipped, baseline, "peak_MB", "MB peak, shipped / baseline");
    r.print_ratio(shipped, baseline, "after_60s_MB", "MB a minute after, shipped / baseline");
  });
}
