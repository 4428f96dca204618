// Document conversion (POST /api/document/convert {"file_path","to",
// "workspace"?}): a Word document to Markdown through pandoc, a
// presentation to the office tool's JSON ("ppt2json", objects written with
// sorted keys). Each child run is bounded by 120 s, then its group is
// killed and the error names the limit. A failed conversion is an answer
// {"to","result":{"success":false,"error":"<OfficeError text>"}}; only a
// bad body or a path outside the sandbox is an HTTP error.
//
// Spreadsheets ("excel-json") are read in process (workbook.h): xlsx,
// xlsm, xlsb, ods and xls, at most two at once in the server (further
// requests wait); a workbook past 4,194,304 cells, a sheet or answer past
// 256 MiB of JSON and an archive entry past 256 MiB are the conversion
// error "… too large".
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/json.h"
#include "base/record.h"
#include "base/task.h"
#include "quroui_office/error.h"

namespace quroui::office {

enum class ConversionTarget { Markdown, ExcelJson, PptJson };
constexpr auto json_enum(base::Tag<ConversionTarget>) {
  return base::enumeration<ConversionTarget>("ConversionTarget",
                                             {{ConversionTarget::Markdown, "markdown"},
                                              {ConversionTarget::ExcelJson, "excel-json"},
                                              {ConversionTarget::PptJson, "ppt-json"}});
}

struct DocumentConversionRequest {
  std::string file_path;
  ConversionTarget to = ConversionTarget::Markdown;
  std::optional<std::string> workspace;
};
constexpr auto json_record(base::Tag<DocumentConversionRequest>) {
  using R = DocumentConversionRequest;
  return base::record<R>("DocumentConversionRequest", base::field("file_path", &R::file_path),
                         base::field("to", &R::to), base::optional("workspace", &R::workspace));
}

// An answer this large took some ten times its size in memory to make.
inline constexpr std::size_t kLargeAnswerBytes = 8u << 20;

struct ConversionLimits {
  std::chrono::milliseconds child{std::chrono::seconds(120)};
};

class ConversionService {
 public:
  explicit ConversionService(ConversionLimits limits = {}) : limits_(limits) {}

  // The converted value for `to`: a JSON string of Markdown, or the tool's
  // JSON document.
  base::Task<OfficeResult<base::Json>> convert(std::string file_path, ConversionTarget to) const;

  // The route's answer of a conversion (conversion_answer). A spreadsheet's
  // model and answer are both made, the answer's text straight from the
  // model (workbook::append_workbook_json), and the model let go of, on the
  // reading thread; after an answer of kLargeAnswerBytes or more, the
  // memory the work freed is given back to the system there.
  base::Task<std::string> convert_answer(std::string file_path, ConversionTarget to) const;

 private:
  base::Task<OfficeResult<base::Json>> word_to_markdown(std::string file_path) const;
  base::Task<OfficeResult<base::Json>> ppt_to_json(std::string file_path) const;
  base::Task<OfficeResult<base::Json>> excel_to_json(std::string file_path) const;

  ConversionLimits limits_;
};

// {"to":...,"result":{"success":...,"data"|"error":...}} of an outcome.
std::string conversion_answer(ConversionTarget to, const OfficeResult<base::Json>& outcome);
// The start of a successful answer, up to its result's `data` (which the
// caller appends, then "}}}").
std::string conversion_success_prefix(ConversionTarget to);

}  // namespace quroui::office
