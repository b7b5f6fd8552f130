# Helpers for the setup steps that build libraries from Debian source packages.
# Sourced, not run. Everything lands in one cache folder outside the checkout,
# so fresh clones (CI) reuse what an earlier run fetched and built:
#   QM_DEPS_DIR   the cache folder (default /var/cache/quillmoor)
#   QM_DEBIAN_MIRROR   overrides the archive URI read from the system's apt sources
#   QM_APT_ETC   where those sources are read (default /etc/apt)
#
# Source packages are fetched with apt's own tools through a private apt
# configuration (its own sources list, lists and cache folders); the system's
# apt sources are only read, never changed. apt checks the Release signature
# against debian-archive-keyring and every downloaded file against the signed
# index, and dpkg-source unpacks the package with its patches applied.

QM_DEPS_DIR=${QM_DEPS_DIR:-/var/cache/quillmoor}
QM_KEYRING=/usr/share/keyrings/debian-archive-keyring.gpg
# Suites whose source indexes the private configuration reads.
QM_SOURCE_SUITES=(trixie bookworm)

qm_log() { echo "setup: $*"; }
qm_die() { echo "setup: $*" >&2; exit 1; }

qm_sudo() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Creates the cache folder, owned by the current user so builds need no root.
qm_prepare_cache() {
  if [ ! -d "$QM_DEPS_DIR" ]; then
    qm_sudo mkdir -p "$QM_DEPS_DIR"
  fi
  if [ ! -w "$QM_DEPS_DIR" ]; then
    qm_sudo chown "$(id -u):$(id -g)" "$QM_DEPS_DIR"
  fi
}

# Holds an exclusive lock on the cache for the rest of the calling script, so
# checkouts that set up at the same time do not fetch or build over each other.
qm_lock_cache() {
  exec {QM_LOCK_FD}>"$QM_DEPS_DIR/.lock"
  flock "$QM_LOCK_FD"
}

# Prints the URI of the main Debian archive from the system's apt sources: the
# entry that serves this release's own suite (not -updates or -security) with
# the main component. deb822 files first, then one-line sources.
qm_debian_mirror() {
  if [ -n "${QM_DEBIAN_MIRROR:-}" ]; then
    echo "$QM_DEBIAN_MIRROR"
    return
  fi
  local codename
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$codename" ] || qm_die "cannot tell this system's Debian release from /etc/os-release"

  local uri="" f
  local etc=${QM_APT_ETC:-/etc/apt}
  for f in "$etc"/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    uri=$(awk -v suite="$codename" '
      function flush() {
        if (enabled != "no" && types ~ /(^| )deb(-src)?( |$)/ && (" " suites " ") ~ (" " suite " ") \
            && (" " comps " ") ~ / main / && uris != "" && found == "") {
          split(uris, u, " "); found = u[1]
        }
        types = uris = suites = comps = ""; enabled = "yes"; key = ""
      }
      BEGIN { enabled = "yes" }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      /^[ \t]/ { value = $0; sub(/^[ \t]+/, "", value); append(key, value); next }
      {
        key = tolower(substr($0, 1, index($0, ":") - 1))
        value = substr($0, index($0, ":") + 1); sub(/^[ \t]+/, "", value); sub(/[ \t]+$/, "", value)
        append(key, value)
      }
      function append(k, v) {
        if (k == "types") types = types " " v
        else if (k == "uris") uris = uris " " v
        else if (k == "suites") suites = suites " " v
        else if (k == "components") comps = comps " " v
        else if (k == "enabled") enabled = tolower(v)
        gsub(/^ +/, "", types); gsub(/^ +/, "", uris); gsub(/^ +/, "", suites); gsub(/^ +/, "", comps)
      }
      END { flush(); print found }
    ' "$f")
    [ -n "$uri" ] && break
  done

  if [ -z "$uri" ]; then
    for f in "$etc"/sources.list "$etc"/sources.list.d/*.list; do
      [ -f "$f" ] || continue
      uri=$(awk -v suite="$codename" '
        /^[ \t]*deb(-src)?[ \t]/ {
          sub(/[ \t]*#.*/, "")
          n = split($0, w, /[ \t]+/); i = 2
          if (w[i] ~ /^\[/) { while (i <= n && w[i] !~ /\]$/) i++; i++ }
          if (w[i + 1] != suite) next
          for (j = i + 2; j <= n; j++) if (w[j] == "main") { print w[i]; exit }
        }' "$f")
      [ -n "$uri" ] && break
    done
  fi

  [ -n "$uri" ] || qm_die "no apt source for the Debian archive ($codename, main) found in $etc"
  echo "${uri%/}"
}

QM_APT_OPTS=()

# Writes the private apt configuration under the cache and reads the source
# indexes of every suite in QM_SOURCE_SUITES (once per setup run).
qm_private_apt_update() {
  [ ${#QM_APT_OPTS[@]} -eq 0 ] || return 0
  local mirror apt="$QM_DEPS_DIR/apt" suite
  mirror=$(qm_debian_mirror)
  [ -f "$QM_KEYRING" ] || qm_die "$QM_KEYRING is missing (package debian-archive-keyring)"
  mkdir -p "$apt/sources.list.d" "$apt/lists/partial" "$apt/cache/archives/partial"
  : >"$apt/sources.list"
  for suite in "${QM_SOURCE_SUITES[@]}"; do
    echo "deb-src [signed-by=$QM_KEYRING] $mirror $suite main" >>"$apt/sources.list"
  done
  QM_APT_OPTS=(
    -o "Dir::Etc::sourcelist=$apt/sources.list"
    -o "Dir::Etc::sourceparts=$apt/sources.list.d"
    -o "Dir::State::Lists=$apt/lists"
    -o "Dir::Cache=$apt/cache"
    -o "Acquire::Languages=none"
    -o "APT::Get::List-Cleanup=false"
  )
  # As root apt would drop to its _apt user, which cannot write to our folders.
  if [ "$(id -u)" -eq 0 ]; then QM_APT_OPTS+=(-o "APT::Sandbox::User=root"); fi
  qm_log "reading Debian source indexes ($mirror: ${QM_SOURCE_SUITES[*]})"
  # apt-get update exits 0 on a bad signature with only a warning; -o
  # APT::Update::Error-Mode=any does not exist on bookworm's apt, so check the output.
  local out
  if ! out=$(apt-get "${QM_APT_OPTS[@]}" -q update 2>&1) || grep -qE '^(W|E): ' <<<"$out"; then
    echo "$out" >&2
    qm_die "apt-get update with the private source list failed"
  fi
}

# qm_fetch_source PACKAGE SUITE VERSION_PREFIX DEST
# Fetches PACKAGE from SUITE with apt-get source, checks that its upstream
# version starts with VERSION_PREFIX, and moves the unpacked, patched tree to
# DEST. Sets QM_FETCHED_VERSION to the full Debian version.
qm_fetch_source() {
  local pkg=$1 suite=$2 prefix=$3 dest=$4
  qm_private_apt_update
  local dsc version
  dsc=$(apt-get "${QM_APT_OPTS[@]}" source --print-uris -qq "$pkg/$suite" | awk '{print $2}' | grep '\.dsc$' | head -n1) \
    || qm_die "apt-get source $pkg/$suite: no such source package"
  version=${dsc#"${pkg}_"}
  version=${version%.dsc}
  case "${version#*:}" in
    "$prefix"[+~-]*|"$prefix") ;;
    *) qm_die "$pkg in $suite is version $version, expected $prefix" ;;
  esac

  local work
  rm -rf "$QM_DEPS_DIR/.fetch-$pkg".*   # left by an interrupted run (we hold the lock)
  work=$(mktemp -d "$QM_DEPS_DIR/.fetch-$pkg.XXXXXX")
  qm_log "fetching $pkg $version ($suite)"
  if ! (cd "$work" && apt-get "${QM_APT_OPTS[@]}" -q source "$pkg/$suite" >fetch.log 2>&1); then
    cat "$work/fetch.log" >&2
    rm -rf "$work"
    qm_die "apt-get source $pkg/$suite failed"
  fi
  local tree
  tree=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name "$pkg-*" | head -n1)
  [ -n "$tree" ] || { rm -rf "$work"; qm_die "apt-get source $pkg did not unpack a tree"; }
  rm -rf "$dest"
  mv "$tree" "$dest"
  rm -rf "$work"
  QM_FETCHED_VERSION=$version
}
