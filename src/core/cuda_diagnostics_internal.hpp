#pragma once

// Shared between the CUDA check sources of splatcore; not exported.
namespace vnh::core::detail {

// Registers the "CUDA" failure-report section provider, once per process.
void ensure_cuda_report_sections_registered();
// Clears the unavailable latch and the last observed launch or await failure.
void reset_cuda_error_state_for_testing() noexcept;

}  // namespace vnh::core::detail
