#pragma once

// Marks the exported interface of splatevent; everything else stays hidden.
#define VNH_EVENT_API __attribute__((visibility("default")))
