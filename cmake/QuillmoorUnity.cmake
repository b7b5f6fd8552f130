# qm_compile_x11_sources_alone(<source>...) keeps the sources that include
# X11's headers out of a unity build's units: X11's macros (None, Status)
# clash with ordinary names in the sources they would share a unit with.
include_guard(GLOBAL)

function(qm_compile_x11_sources_alone)
  foreach(src IN LISTS ARGN)
    file(STRINGS ${src} x11 REGEX "#include <X11/" LIMIT_COUNT 1)
    if(x11)
      set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()
