#pragma once

// Marks the exported interface of splatdevice; everything else stays hidden.
#define VNH_DEVICE_API __attribute__((visibility("default")))
