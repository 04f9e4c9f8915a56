#pragma once

// Marks the exported interface of splatdiag; everything else stays hidden.
#define VNH_DIAG_API __attribute__((visibility("default")))
