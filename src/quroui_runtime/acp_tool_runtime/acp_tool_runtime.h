// The one way to obtain a ready managed ACP bridge: an installed tool root
// that validates is used as it is; otherwise, one caller at a time in the
// whole process, the shipped copy is activated or the tool is prepared with
// npm, and the result is validated.
#pragma once

#include <expected>

#include "base/async_mutex.h"
#include "base/task.h"
#include "quroui_runtime/acp_tool_runtime/prepare.h"
#include "quroui_runtime/acp_tool_runtime/types.h"

namespace quroui::runtime::acp_tool_runtime {

// The process-wide install lock shared by both tools, created on first use.
// It serialises activation and preparation within this process only.
base::AsyncMutex& install_lock();

// The validated tool, reporting every step to `reporter`. Validation runs
// first without the lock; only when it fails is the lock taken, the tool
// validated once more (a caller that waited finds what the previous holder
// installed), then activated or prepared. Every failure after the tool root
// is known is reported once as failed (report_failure) and returned; a
// missing runtime root ("runtime cache dir unavailable") is returned
// unreported. Abandoning the call releases the lock.
base::Task<std::expected<ResolvedManagedAcpTool, ManagedAcpToolError>>
ensure_managed_acp_tool_with_reporter(ManagedAcpTool tool,
                                      ManagedAcpToolProgressReporter reporter = {},
                                      PrepareLimits limits = {});

}  // namespace quroui::runtime::acp_tool_runtime
