// The extension load pipeline (discovery, manifest parsing with two "$file:"
// references, the compatibility filter and the dependency order) over 200
// extension directories, against the least any loader has to do: reading
// the same 600 files and parsing each as JSON.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "quroui_extension/dependencies.h"
#include "quroui_runtime/file_io.h"
#include "ratio_reporter.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace ext = quroui::extension;

constexpr int kExtensions = 200;

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Every extension: a manifest whose description and readme come from JSON
// and text files beside it, depending on the extension with half its index
// (the first on one that is not installed, as happens in the field).
struct Tree {
  quroui::testkit::TempDir root{"quroui_extension_load_bench"};
  std::vector<fs::path> files;

  Tree() {
    const fs::path scan = root / "extensions";
    for (int i = 0; i < kExtensions; ++i) {
      const std::string name = "ext-" + std::to_string(i);
      const fs::path dir = scan / name;
      fs::create_directories(dir);
      const std::string dependency = i == 0 ? "host-tools" : "ext-" + std::to_string(i / 2);
      write_file(dir / "quro-extension.json",
                 R"({"name":")" + name + R"(","version":"1.)" + std::to_string(i) +
                     R"(.0","displayName":"Extension )" + std::to_string(i) +
                     R"(","description":"$file:about.txt","contributes":"$file:contributes.json",)"
                     R"("engine":{"quroui":">=1.0.0"},"apiVersion":"1.0.0",)"
                     R"("dependencies":{")" +
                     dependency + R"(":"^1"}})");
      write_file(dir / "about.txt",
                 "An extension that adds tools, themes and settings to the workbench.\n");
      write_file(dir / "contributes.json", R"({"themes":[{"id":"t)" + std::to_string(i) +
                                               R"(","name":"Theme","css_file":"theme.css"}]})");
      for (const char* file : {"quro-extension.json", "about.txt", "contributes.json"}) {
        files.push_back(dir / file);
      }
    }
  }
  std::vector<ext::ScanPath> scan_paths() const {
    return {{root / "extensions", ext::ExtensionSource::Local}};
  }
};

const Tree& tree() {
  static const Tree t;
  return t;
}

void BM_LoadAndValidate(benchmark::State& state) {
  const auto scan = tree().scan_paths();
  for (auto _ : state) {
    auto [extensions, result] = ext::load_and_validate(scan, "1.5.0");
    if (extensions.size() != kExtensions) state.SkipWithError("extensions were lost");
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * kExtensions);
}
BENCHMARK(BM_LoadAndValidate)->UseRealTime();

void BM_ReadAndParseBare(benchmark::State& state) {
  const auto& files = tree().files;
  for (auto _ : state) {
    for (const auto& path : files) {
      auto text = quroui::runtime::read_text_file(path);
      if (!text) {
        state.SkipWithError("read failed");
        break;
      }
      // The text file is no JSON and is refused at its first byte, which
      // keeps the baseline a lower bound.
      auto parsed = base::parse_json(*text);
      benchmark::DoNotOptimize(parsed);
    }
  }
  state.SetItemsProcessed(state.iterations() * kExtensions);
}
BENCHMARK(BM_ReadAndParseBare)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench::run_with_ratios(argc, argv, [](const bench::RatioReporter& r) {
    r.print_ratio("BM_LoadAndValidate/real_time", "BM_ReadAndParseBare/real_time",
                  "items_per_second", "extensions/s");
  });
}
