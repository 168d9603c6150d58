# CUTLASS headers for a build whose Python lacks the nvidia-cutlass wheel (as in
# pip's isolated build environment): pip downloads the pinned wheel, checked
# against its hash, without its Python dependencies, and only the two header
# folders are unpacked into the build folder. Sets ORVO_CUTLASS_ROOT.
set(_cut_version 4.2.0.0)
set(_cut_sha256 f9599ada45c7bcb6bf53f7d3f0a7d154183e53451c01bfa59eecd37dd4a693f6)
set(_cut_dir "${CMAKE_BINARY_DIR}/_deps/nvidia-cutlass-${_cut_version}")
set(ORVO_CUTLASS_ROOT "${_cut_dir}/cutlass_library")

if(NOT EXISTS "${ORVO_CUTLASS_ROOT}/source/include/cutlass/cutlass.h")
  message(STATUS "Fetching the CUTLASS headers of nvidia-cutlass==${_cut_version}")
  file(REMOVE_RECURSE "${_cut_dir}")
  file(WRITE "${_cut_dir}/requirements.txt"
       "nvidia-cutlass==${_cut_version} --hash=sha256:${_cut_sha256}\n")
  execute_process(
    COMMAND "${Python_EXECUTABLE}" -m pip download --quiet --disable-pip-version-check
            --no-deps --only-binary=:all: --require-hashes
            -r "${_cut_dir}/requirements.txt" -d "${_cut_dir}/wheel"
    RESULT_VARIABLE _cut_rc)
  file(GLOB _cut_wheel "${_cut_dir}/wheel/nvidia_cutlass-${_cut_version}-*.whl")
  if(NOT _cut_rc EQUAL 0 OR NOT _cut_wheel)
    message(FATAL_ERROR "CUTLASS headers not found and nvidia-cutlass==${_cut_version} "
                        "could not be downloaded: pip install --no-deps nvidia-cutlass==${_cut_version}")
  endif()
  file(ARCHIVE_EXTRACT INPUT "${_cut_wheel}" DESTINATION "${_cut_dir}"
       PATTERNS "cutlass_library/source/include/*" "cutlass_library/source/tools/util/include/*")
  file(REMOVE_RECURSE "${_cut_dir}/wheel")
endif()
if(NOT EXISTS "${ORVO_CUTLASS_ROOT}/source/include/cutlass/cutlass.h")
  message(FATAL_ERROR "CUTLASS headers missing from nvidia-cutlass==${_cut_version}")
endif()
