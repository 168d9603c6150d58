#pragma once
// pybind11 as every binding source must include it.
//
// The interpreter loads extensions with RTLD_NOW, so an import under another
// Python version fails at load time on the first missing symbol, before
// PyInit__orvo_moe_C can report the version mismatch. The 3.12 C API symbols
// pybind11 uses that later versions dropped are therefore referenced weakly:
// the load succeeds, the version check refuses the interpreter with its own
// message, and nothing ever calls the absent function.
#include <pybind11/pybind11.h>

#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
#pragma weak _PyThreadState_UncheckedGet
#endif
