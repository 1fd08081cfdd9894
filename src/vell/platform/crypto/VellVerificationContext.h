// The process-wide verification context: the provider, the public key that verifies manifest
// signatures and the triple-DES key scripts decrypt shipped data with. Built once by the OS
// object's start-up, then only read.
#pragma once

#include <cstdint>

struct VellVerificationContext {
  uint32_t provider = 0;
  uint32_t key = 0;
  uint32_t cryptKey = 0;
};

const VellVerificationContext& VellGetVerificationContext();
