// Request bodies the benchmarks send to the team API.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace bench {

// POST /api/teams for a team "Bench" of one slot, the lead "Lead" on the
// `gemini` backend (which the benchmarks point at the scripted agent).
inline std::string one_lead_team_body() {
  return nlohmann::json{
      {"name", "Bench"},
      {"agents",
       nlohmann::json::array(
           {{{"name", "Lead"}, {"role", "lead"}, {"backend", "gemini"}, {"model", "m"}}})}}
      .dump();
}

}  // namespace bench
