#pragma once
// The handoff export with each attempt's time limit started by the caller.
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "runtime/cli/cli.hpp"
#include "runtime/runtime.hpp"

namespace tovrani::runtime::cli {

// Starts one export attempt's time limit: a context under ctx that ends with kDeadlineExceeded
// when the limit passes. Tests end an attempt when they choose instead.
using ExportAttemptLimit =
    std::function<std::pair<base::Context, base::CancelFunc>(const base::Context& ctx, std::chrono::seconds limit)>;

// exportHandoff (transport.hpp) with each attempt's limit, handoff_export_timeout_sec, started by
// attempt_limit.
base::Result<std::string> exportHandoff(const base::Context& ctx, const std::string& harness,
                                        const std::string& native_id, const std::vector<runtime::Message>& tail,
                                        const Config& cfg, const ExportAttemptLimit& attempt_limit);

}  // namespace tovrani::runtime::cli
