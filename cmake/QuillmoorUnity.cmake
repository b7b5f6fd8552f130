# The unity builds: sources compiled several to a unit, which shares the
# parsing of the headers they include.
include_guard(GLOBAL)

# qm_compile_x11_sources_alone(<source>...) keeps the sources that include
# X11's headers out of a unity build's units: X11's macros (None, Status)
# clash with ordinary names in the sources they would share a unit with.
function(qm_compile_x11_sources_alone)
  foreach(src IN LISTS ARGN)
    file(STRINGS ${src} x11 REGEX "#include <X11/" LIMIT_COUNT 1)
    if(x11)
      set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# Set -DQM_UNITY_WHOLE_FOLDERS=ON to compile each folder's sources as one unit,
# whatever its size: the build then meets every pair of names at file scope
# that two sources of one folder share (scripts/test.d/15-unity-clashes.sh).
option(QM_UNITY_WHOLE_FOLDERS "Compile each folder of a unity build as one unit (the name clash check)" OFF)

# qm_unity_by_folder(<target> <size>) turns on <target>'s unity build with one
# unit per source folder (CMake's GROUP mode), so that a unit never holds the
# sources of two folders, and adding a source changes the units of its own
# folder only. A folder of more than <size> sources is cut into ceil(n / size)
# units by a hash of each file's name: a source stays in its unit while others
# come and go, until the folder needs a unit more. Call it after every source
# of the target is added; sources that the unity build leaves alone (compile
# options of their own, SKIP_UNITY_BUILD_INCLUSION) stay out of the count.
function(qm_unity_by_folder target size)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  get_target_property(target_dir ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  set(folders "")
  foreach(src IN LISTS sources)
    if(NOT src MATCHES "\\.(cpp|cc|cxx)$")
      continue()
    endif()
    get_filename_component(path ${src} ABSOLUTE BASE_DIR ${target_dir})
    set(alone FALSE)
    foreach(property SKIP_UNITY_BUILD_INCLUSION COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS
                     INCLUDE_DIRECTORIES)
      get_source_file_property(value ${path} ${property})
      if(value)
        set(alone TRUE)
      endif()
    endforeach()
    if(alone)
      continue()
    endif()
    get_filename_component(folder ${path} DIRECTORY)
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${folder})
    string(MAKE_C_IDENTIFIER "${folder}" key)
    if(NOT DEFINED files_${key})
      list(APPEND folders ${key})
    endif()
    list(APPEND files_${key} ${path})
  endforeach()
  foreach(key IN LISTS folders)
    list(LENGTH files_${key} count)
    math(EXPR units "(${count} + ${size} - 1) / ${size}")
    if(QM_UNITY_WHOLE_FOLDERS)
      set(units 1)
    endif()
    foreach(path IN LISTS files_${key})
      set(group ${key})
      if(units GREATER 1)
        get_filename_component(name ${path} NAME)
        string(MD5 hash "${name}")
        string(SUBSTRING "${hash}" 0 7 hash)
        math(EXPR unit "0x${hash} % ${units}")
        set(group ${key}_${unit})
      endif()
      set_source_files_properties(${path} PROPERTIES UNITY_GROUP ${group})
    endforeach()
  endforeach()
endfunction()
