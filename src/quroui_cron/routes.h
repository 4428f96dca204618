// The HTTP API of scheduled jobs, behind the authentication layer:
//   GET    /api/cron/jobs[?conversation_id=]     data: the jobs, oldest first
//   POST   /api/cron/jobs                        CreateCronJobRequest; 201, data: the job
//   GET    /api/cron/jobs/{id}                   data: the job
//   PUT    /api/cron/jobs/{id}                   UpdateCronJobRequest; data: the job
//   DELETE /api/cron/jobs/{id}                   {"success":true} alone
//   GET    /api/cron/jobs/{id}/conversations     data: the caller's conversations of the job
//   POST   /api/cron/jobs/{id}/run               data: {"conversation_id"}; the run follows
//   POST   /api/cron/internal/system-resume      header x-quroui-internal: 1, else 403;
//                                                {"success":true} once every job is handled
// A refused body is the body rejection (415, 413, 400 "Invalid JSON request
// body."); a refused query is 400; an operation's failure is its
// CronError's answer (cron_error_to_api_error).
//
// Jobs belong to no user, yet their runs go out as the bound conversation's
// owner: a job bound to another user's conversation is 404 on the {id}
// routes and missing from lists, and creating one is the conversation
// service's 404.
#pragma once

#include "base/http.h"
#include "quroui_common/error.h"
#include "quroui_cron/error.h"
#include "quroui_cron/state.h"

namespace quroui::cron {

// NotFound: 404 with the bare id; the eight parse and validation variants:
// 400 with the payload; Scheduler and Json: 500; the workspace variants:
// 400 with their codes; Conversation and Database: their own mappings.
common::ApiError cron_error_to_api_error(const CronError& error);

base::http::Router cron_routes(CronRouterState state);

}  // namespace quroui::cron
