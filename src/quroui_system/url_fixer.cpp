#include "quroui_system/url_fixer.h"

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <utility>

#include "base/logging.h"

namespace quroui::system {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kUrlFixerTarget = "quroui_system::url_fixer";

using ProbeResult = SystemResult<std::vector<ModelInfo>>;

// The group's condition: the first probe that succeeded cancels the rest.
// A probe that failed, or ended by throwing, leaves the others running.
struct UrlFixerFirstSuccess {
  asio::cancellation_type_t operator()(const std::exception_ptr& thrown,
                                       const ProbeResult& probe) const {
    return !thrown && probe ? asio::cancellation_type::all : asio::cancellation_type::none;
  }
};

}  // namespace

std::vector<std::string> fix_candidates(std::string_view base_url) {
  const std::string_view base = trimmed_base(base_url);
  std::vector<std::string> candidates;
  candidates.reserve(kFixSuffixes.size());
  for (std::string_view suffix : kFixSuffixes) {
    candidates.push_back(std::string(base) + std::string(suffix));
  }
  return candidates;
}

namespace {

// The race itself, run on one strand: the probes, the group's completion
// and its cancellation of the losers all take turns there. Asio's group
// cancels the losers from the context of the probe that won; were that a
// different executor from the losers', a loser ending on its own at that
// moment would meet a cancellation aimed at its freed state (an exception
// out of the io_context and a request that never answers).
base::Task<std::optional<FixedBaseUrl>> url_fixer_race(ModelListClient client,
                                                       std::vector<std::string> candidates,
                                                       std::string api_key) {
  auto executor = co_await asio::this_coro::executor;
  using Probe = decltype(asio::co_spawn(
      executor, fetch_openai_compatible(client, std::string(), std::string()), asio::deferred));
  std::vector<Probe> probes;
  probes.reserve(candidates.size());
  for (const std::string& candidate : candidates) {
    probes.push_back(asio::co_spawn(executor, fetch_openai_compatible(client, candidate, api_key),
                                    asio::deferred));
  }
  const UrlFixerFirstSuccess first_success;
  auto [order, thrown, results] =
      co_await asio::experimental::make_parallel_group(std::move(probes))
          .async_wait(first_success, asio::use_awaitable);

  // In the order the probes finished: the one that won the race.
  for (std::size_t index : order) {
    if (thrown[index] || !results[index]) continue;
    base::log::debug(kUrlFixerTarget, "URL auto-fix succeeded", {{"fixed_url", candidates[index]}});
    co_return FixedBaseUrl{std::move(*results[index]), std::move(candidates[index])};
  }
  co_return std::nullopt;
}

}  // namespace

base::Task<std::optional<FixedBaseUrl>> try_fix_url(ModelListClient client, std::string base_url,
                                                    std::string api_key) {
  std::vector<std::string> candidates = fix_candidates(base_url);
  base::log::debug(kUrlFixerTarget, "Starting URL auto-fix probe",
                   {{"base_url", trimmed_base(base_url)}, {"candidate_count", candidates.size()}});
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto racing = asio::co_spawn(
      strand, url_fixer_race(std::move(client), std::move(candidates), std::move(api_key)),
      asio::use_awaitable);
  co_return co_await std::move(racing);
}

}  // namespace quroui::system
