# CLAP's C headers as Debian ships them, inside its DPF source package. Used by
# the host shell (outbound CLAP events) and the plug-in's wrapper.
include_guard(GLOBAL)
find_path(QM_CLAP_INCLUDE_DIR clap/entry.h
  PATHS /usr/share/dpf/distrho/src
  DOC "Folder holding clap/entry.h (Debian package dpf-source)")
if(NOT QM_CLAP_INCLUDE_DIR)
  message(FATAL_ERROR "The CLAP headers were not found: install Debian's dpf-source (scripts/setup.sh does).")
endif()
add_library(quillmoor_clap_headers INTERFACE)
target_include_directories(quillmoor_clap_headers SYSTEM INTERFACE ${QM_CLAP_INCLUDE_DIR})
