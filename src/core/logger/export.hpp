#pragma once

// Marks the exported interface of splatlog; everything else stays hidden.
#define VNH_LOG_API __attribute__((visibility("default")))
