#pragma once

// Marks the exported interface of splatcore; everything else stays hidden.
#define VNH_CORE_API __attribute__((visibility("default")))
