#!/usr/bin/env bash
# JUCE 8.0.6 from Debian 13's source package "juce", unpacked with Debian's
# patches (they drop JUCE's bundled zlib, libpng, libjpeg, FLAC and Ogg Vorbis
# in favour of the system's libraries). The build adds it with add_subdirectory
# (cmake/QuillmoorJuce.cmake); nothing of it is committed.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/lib/debian-source.bash"

dest="$QM_DEPS_DIR/juce-8.0.6"
stamp="$dest/.quillmoor-source"
[ -f "$stamp" ] && exit 0

qm_prepare_cache
qm_lock_cache
[ -f "$stamp" ] && exit 0   # another checkout fetched it while this one waited

qm_fetch_source juce trixie 8.0.6 "$dest"
echo "juce $QM_FETCHED_VERSION" >"$stamp"
qm_log "JUCE $QM_FETCHED_VERSION is in $dest"
