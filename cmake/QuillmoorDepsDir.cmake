# The cache folder that scripts/setup.sh fills with libraries built from Debian
# source packages (JUCE, libwabt). It lives outside the checkout so every clone
# on the machine shares it; QM_DEPS_DIR in the environment moves it.
include_guard(GLOBAL)

if(DEFINED ENV{QM_DEPS_DIR} AND NOT "$ENV{QM_DEPS_DIR}" STREQUAL "")
  set(_qm_deps_default "$ENV{QM_DEPS_DIR}")
else()
  set(_qm_deps_default "/var/cache/quillmoor")
endif()
set(QM_DEPS_DIR "${_qm_deps_default}" CACHE PATH
  "Cache folder of the libraries built from Debian source packages by scripts/setup.sh")
unset(_qm_deps_default)
