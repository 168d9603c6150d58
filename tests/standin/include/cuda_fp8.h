#pragma once
// The 8-bit device element types for the host road: the kernels only read
// their stored code.
#include "cuda_bf16.h"
#include "cuda_fp16.h"

typedef unsigned char __nv_fp8_storage_t;

struct __nv_fp8_e4m3 {
  __nv_fp8_storage_t __x;
};

struct __nv_fp8_e8m0 {
  __nv_fp8_storage_t __x;
};
