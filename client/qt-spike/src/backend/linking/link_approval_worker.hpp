#pragma once

// The approval's worker shell. The records live outside the task until its run time exists, so
// that a run time which cannot start hands both back unchanged with its text; once it runs, the
// task itself hands them back on failure.

#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <utility>

#include "backend/linking/link_approval.hpp"
#include "backend/runtime/worker_task.hpp"

namespace zb::linking {

// The approval task that the shell runs: run_link_approval, or a test's script of it.
using LinkApprovalTask = std::function<decltype(run_link_approval)>;

// None only when a fault escaped the task (logged; the records are lost with it).
inline std::optional<LinkApprovalOutcome> run_link_approval_worker(
    LinkApprovalInput input, IssuerHandshake handshake, std::optional<LinkApprovalRetry> retry,
    const LinkingServices& services,
    const backend::OperationRuntimeFactory& new_runtime = backend::new_operation_runtime,
    const LinkApprovalTask& approve = run_link_approval,
    const std::source_location& where = std::source_location::current()) {
  auto runtime = new_runtime();
  if (!runtime) {
    return LinkApprovalOutcome(std::unexpected(
        LinkApprovalFailure{std::string(runtime.error()), std::move(handshake), std::move(retry)}));
  }
  return backend::run_task_on(
      std::move(*runtime),
      approve(std::move(input), std::move(handshake), std::move(retry), services), where);
}

}  // namespace zb::linking
