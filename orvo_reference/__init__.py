"""Independent numpy references of the MoE layers and a builder of the
module's layers from numpy arrays, shared by the tests, the demo and the
benchmark. Not part of the installed module.

  reference       16-bit and FP8 layers: reference output and error bound
  reference_4bit  WNA16, NVFP4 and MXFP4 layers
  layers          layer objects of `_orvo_moe_C` built from numpy arrays
                  (imports the module)
"""
