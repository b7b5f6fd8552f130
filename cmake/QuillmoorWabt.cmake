# libwabt 1.0.32 (Debian 12's source package, built position-independent by
# scripts/setup.d/60-wabt.sh): the WebAssembly decoder, validator and
# interpreter. Exposed as quillmoor::wabt; include <wabt/interp/interp.h>.
include_guard(GLOBAL)
include(QuillmoorDepsDir)

set(QM_WABT_DIR "${QM_DEPS_DIR}/wabt-1.0.32" CACHE PATH "Install prefix of the position-independent libwabt")
if(NOT EXISTS "${QM_WABT_DIR}/.quillmoor-build" OR NOT EXISTS "${QM_WABT_DIR}/lib/libwabt.a")
  message(FATAL_ERROR
    "libwabt is not built in ${QM_WABT_DIR}. Run scripts/setup.sh first "
    "(it fetches Debian's wabt source package and builds the library there).")
endif()

add_library(quillmoor::wabt STATIC IMPORTED GLOBAL)
set_target_properties(quillmoor::wabt PROPERTIES
  IMPORTED_LOCATION "${QM_WABT_DIR}/lib/libwabt.a"
  # The generated wabt/config.h sits beside the public headers.
  INTERFACE_INCLUDE_DIRECTORIES "${QM_WABT_DIR}/include"
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${QM_WABT_DIR}/include"
  INTERFACE_COMPILE_FEATURES cxx_std_17
  INTERFACE_LINK_LIBRARIES Threads::Threads)
