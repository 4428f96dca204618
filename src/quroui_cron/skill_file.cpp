#include "quroui_cron/skill_file.h"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <system_error>
#include <vector>

#include "base/blocking.h"
#include "base/private_files.h"
#include "quroui_cron/cron_expr.h"
#include "quroui_cron/skill_format.h"
#include "quroui_runtime/file_io.h"

namespace quroui::cron {

namespace {

CronError skill_error(std::string text) {
  return CronError::make(CronError::Kind::InvalidSkillContent, std::move(text));
}

template <class T>
CronResult<T> skill_lift(SkillResult<T> r) {
  if (!r) return std::unexpected(skill_error(std::move(r.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

}  // namespace

base::Task<CronResult<std::optional<std::string>>> read_skill_content(
    std::filesystem::path data_dir, std::string job_id) {
  auto dir = skill_lift(cron_skill_dir(data_dir, job_id));
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  auto job = [file = *dir / "SKILL.md"]() -> CronResult<std::optional<std::string>> {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec) && !ec) return std::optional<std::string>();
    auto text = runtime::read_text_file(file);
    if (!text) return std::unexpected(skill_error(text.error().message));
    return std::optional<std::string>(std::move(*text));
  };
  auto task = base::run_blocking_for(std::move(job));
  co_return co_await std::move(task);
}

base::Task<CronResult<void>> write_raw_skill_file(std::filesystem::path data_dir,
                                                  std::string job_id, std::string text) {
  if (auto valid = skill_lift(validate_skill_content(text)); !valid) {
    co_return std::unexpected(std::move(valid.error()));
  }
  auto dir = skill_lift(cron_skill_dir(data_dir, job_id));
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  auto job = [dir = *dir, text = std::move(text)]() -> CronResult<void> {
    std::error_code ec = base::create_private_directories(dir);
    if (ec) return std::unexpected(skill_error(ec.message()));
    const auto nanos =
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count());
    const auto tmp = dir / fmt::format("SKILL.md.tmp-{}-{}", ::getpid(), nanos);
    if (base::write_private_file(tmp, text)) {
      std::filesystem::remove(tmp, ec);
      return std::unexpected(skill_error("failed to write " + tmp.string()));
    }
    std::filesystem::rename(tmp, dir / "SKILL.md", ec);
    if (ec) return std::unexpected(skill_error(ec.message()));
    return {};
  };
  auto task = base::run_blocking_for(std::move(job));
  co_return co_await std::move(task);
}

base::Task<CronResult<void>> persist_skill_file(std::filesystem::path data_dir, CronJob job,
                                                std::string text) {
  auto raw = co_await write_raw_skill_file(data_dir, job.id, text);
  if (raw || raw.error().kind() != CronError::Kind::InvalidSkillContent) co_return raw;
  const std::string description =
      job.description ? *job.description : fmt::format("Saved cron skill for {}", job.name);
  std::string generated =
      build_skill_content(job.name, description, std::string(trim_white_space(text)),
                          schedule_description(job.schedule));
  co_return co_await write_raw_skill_file(std::move(data_dir), job.id, std::move(generated));
}

base::Task<CronResult<void>> delete_skill_file(std::filesystem::path data_dir, std::string job_id) {
  auto dir = skill_lift(cron_skill_dir(data_dir, job_id));
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  auto job = [dir = *dir]() -> CronResult<void> {
    auto removed = runtime::remove_tree(dir);
    if (!removed) return std::unexpected(skill_error(removed.error().message));
    return {};
  };
  auto task = base::run_blocking_for(std::move(job));
  co_return co_await std::move(task);
}

base::Task<CronResult<bool>> skill_file_exists(std::filesystem::path data_dir, std::string job_id) {
  auto dir = skill_lift(cron_skill_dir(data_dir, job_id));
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  auto job = [file = *dir / "SKILL.md"]() -> CronResult<bool> {
    std::error_code ec;
    const auto status = std::filesystem::status(file, ec);
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
      return std::unexpected(skill_error(ec.message()));
    }
    return std::filesystem::is_regular_file(status);
  };
  auto task = base::run_blocking_for(std::move(job));
  co_return co_await std::move(task);
}

}  // namespace quroui::cron
