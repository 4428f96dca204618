#include "quroui_office/conversion.h"

#include <sys/stat.h>

#include <boost/asio/thread_pool.hpp>
#include <optional>

#include "base/blocking.h"
#include "base/free_memory.h"
#include "base/utf8.h"
#include "quroui_office/runtime.h"
#include "quroui_office/workbook.h"
#include "quroui_runtime/resolver.h"
#include "quroui_runtime/spawn.h"

namespace quroui::office {
namespace {

OfficeResult<void> conversion_file_check(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(OfficeError(OfficeError::Kind::Conversion, "file not found: " + path));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(OfficeError(OfficeError::Kind::Conversion, "not a file: " + path));
  }
  return {};
}

// One bounded run; `what` names the program in the errors ("pandoc",
// "quistemor ppt2json").
base::Task<OfficeResult<runtime::Output>> conversion_run(std::string program,
                                                         std::vector<std::string> args,
                                                         std::string what,
                                                         std::chrono::milliseconds limit) {
  auto builder = runtime::Builder::clean_cli(program);
  builder.args(args).time_limit(limit).die_with_backend();
  auto running = builder.output();
  auto out = co_await std::move(running);
  if (!out) {
    if (out.error() == std::errc::timed_out) {
      co_return std::unexpected(OfficeError(OfficeError::Kind::Conversion,
                                            what + " did not finish within " + limit_text(limit)));
    }
    co_return std::unexpected(OfficeError(OfficeError::Kind::Conversion,
                                          "failed to run " + what + ": " + out.error().message()));
  }
  if (!out->status.success()) {
    co_return std::unexpected(OfficeError(
        OfficeError::Kind::Conversion, what + " failed: " + base::utf8_lossy(out->stderr_bytes)));
  }
  co_return std::move(*out);
}

// Workbooks read at once in this process. Each may hold a workbook's worth
// of cells (64 MiB of them at the limit) and then its answer, so the
// requests beyond these wait for a thread of their own pool, holding
// nothing meanwhile, and the server's memory stays bounded whatever the
// number of callers.
constexpr unsigned kConcurrentWorkbookReads = 2;

boost::asio::thread_pool& workbook_pool() {
  static boost::asio::thread_pool pool(kConcurrentWorkbookReads);
  return pool;
}

}  // namespace

base::Task<OfficeResult<base::Json>> ConversionService::convert(std::string file_path,
                                                                ConversionTarget to) const {
  switch (to) {
    case ConversionTarget::Markdown: {
      auto converting = word_to_markdown(std::move(file_path));
      co_return co_await std::move(converting);
    }
    case ConversionTarget::PptJson: {
      auto converting = ppt_to_json(std::move(file_path));
      co_return co_await std::move(converting);
    }
    case ConversionTarget::ExcelJson: {
      auto converting = excel_to_json(std::move(file_path));
      co_return co_await std::move(converting);
    }
  }
  co_return std::unexpected(OfficeError(OfficeError::Kind::Conversion, "unknown target"));
}

namespace {

// A spreadsheet read into its value, on the calling thread.
OfficeResult<base::Json> read_excel_value(const std::string& path) {
  auto book = workbook::read_workbook(path);
  if (!book) return std::unexpected(OfficeError(OfficeError::Kind::Conversion, book.error()));
  auto value = workbook::workbook_json(*book);
  // The model goes before the answer is handed on: both are large.
  book = workbook::WorkbookModel{};
  if (!value) return std::unexpected(OfficeError(OfficeError::Kind::Conversion, value.error()));
  return std::move(*value);
}

// The route's answer for a spreadsheet, written straight from the read
// model (no value in between: its empty cells would take 16 bytes each);
// the model is let go of before this returns.
std::string excel_answer(const std::string& path) {
  auto book = workbook::read_workbook(path);
  if (!book) {
    return conversion_answer(ConversionTarget::ExcelJson,
                             std::unexpected(OfficeError(OfficeError::Kind::Conversion, book.error())));
  }
  std::string answer = conversion_success_prefix(ConversionTarget::ExcelJson);
  auto written = workbook::append_workbook_json(answer, *book);
  {
    std::optional<base::ReturningFreedMemory> returning;
    if (answer.size() >= kLargeAnswerBytes) returning.emplace();
    book = workbook::WorkbookModel{};
  }
  if (!written) {
    return conversion_answer(
        ConversionTarget::ExcelJson,
        std::unexpected(OfficeError(OfficeError::Kind::Conversion, written.error())));
  }
  answer += "}}}";
  return answer;
}

// The answer of `outcome`, which is let go of before this returns; after a
// large answer the memory that frees goes back to the system.
std::string answer_and_release(ConversionTarget to, OfficeResult<base::Json> outcome) {
  std::string answer = conversion_answer(to, outcome);
  if (answer.size() < kLargeAnswerBytes) return answer;
  base::ReturningFreedMemory returning;
  outcome = base::Json();
  return answer;
}

}  // namespace

base::Task<OfficeResult<base::Json>> ConversionService::excel_to_json(std::string file_path) const {
  if (auto checked = conversion_file_check(file_path); !checked) {
    co_return std::unexpected(checked.error());
  }
  std::optional<OfficeResult<base::Json>> result;
  // A named job: GCC 12 destroys owning temporaries inside co_await twice.
  std::function<void()> job = [&result, path = std::move(file_path)] {
    result.emplace(read_excel_value(path));
  };
  co_await base::run_blocking_on(workbook_pool(), std::move(job));
  co_return std::move(*result);
}

base::Task<std::string> ConversionService::convert_answer(std::string file_path,
                                                          ConversionTarget to) const {
  if (to != ConversionTarget::ExcelJson) {
    auto converting = convert(std::move(file_path), to);
    co_return answer_and_release(to, co_await std::move(converting));
  }
  if (auto checked = conversion_file_check(file_path); !checked) {
    co_return conversion_answer(to, std::unexpected(checked.error()));
  }
  // The value's many small allocations are made and freed on the reading
  // thread, whose heap the collection then empties.
  std::string answer;
  std::function<void()> job = [&answer, path = std::move(file_path)] {
    answer = excel_answer(path);
  };
  co_await base::run_blocking_on(workbook_pool(), std::move(job));
  co_return answer;
}

base::Task<OfficeResult<base::Json>> ConversionService::word_to_markdown(
    std::string file_path) const {
  if (auto checked = conversion_file_check(file_path); !checked) {
    co_return std::unexpected(checked.error());
  }
  auto pandoc = runtime::resolve_command_path("pandoc");
  if (!pandoc) {
    co_return std::unexpected(OfficeError(
        OfficeError::Kind::ToolNotFound,
        "pandoc not installed. Install it via: brew install pandoc (macOS) or apt-get install "
        "pandoc (Linux)"));
  }
  std::vector<std::string> args{"-f", "docx", "-t", "markdown", "--wrap=none", file_path};
  auto running = conversion_run(pandoc->native(), std::move(args), "pandoc", limits_.child);
  auto out = co_await std::move(running);
  if (!out) co_return std::unexpected(out.error());
  co_return base::Json(base::utf8_lossy(out->stdout_bytes));
}

base::Task<OfficeResult<base::Json>> ConversionService::ppt_to_json(std::string file_path) const {
  if (auto checked = conversion_file_check(file_path); !checked) {
    co_return std::unexpected(checked.error());
  }
  auto tool = resolve_quistemor_path();
  if (!tool) {
    co_return std::unexpected(OfficeError(
        OfficeError::Kind::ToolNotFound,
        "quistemor not installed. Install Tovernal/QuisteMor to enable PPT -> JSON conversion"));
  }
  std::vector<std::string> args{"ppt2json", file_path};
  auto running =
      conversion_run(tool->native(), std::move(args), "quistemor ppt2json", limits_.child);
  auto out = co_await std::move(running);
  if (!out) co_return std::unexpected(out.error());
  auto parsed = base::parse_json(out->stdout_bytes);
  if (!parsed) {
    co_return std::unexpected(
        OfficeError(OfficeError::Kind::Conversion,
                    "failed to parse quistemor ppt2json output: " + parsed.error().message));
  }
  // A generic value: its objects are written with sorted keys.
  co_return std::move(parsed->value);
}

std::string conversion_success_prefix(ConversionTarget to) {
  // The target's name is one of three fixed words.
  return R"({"success":true,"data":{"to":")" + base::to_value(to).get<std::string>() +
         R"(","result":{"success":true,"data":)";
}

std::string conversion_answer(ConversionTarget to, const OfficeResult<base::Json>& outcome) {
  const std::string target = base::to_value(to).get<std::string>();
  if (outcome) {
    // The value is written once, in its place: a large answer read back
    // into an ordered value would be held three times over.
    std::string answer = conversion_success_prefix(to);
    base::append_json_value(answer, *outcome);
    answer += "}}}";
    return answer;
  }
  nlohmann::ordered_json result;
  result["success"] = false;
  result["error"] = outcome.error().to_string();
  nlohmann::ordered_json answer;
  answer["success"] = true;
  answer["data"]["to"] = target;
  answer["data"]["result"] = std::move(result);
  return answer.dump();
}

}  // namespace quroui::office
