# Shared by scripts/test, scripts/demo and scripts/deps; source it, don't run it.
# Sets ROOT to the repository and offers the helpers below.

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Debian packages the build and the tests need. Add to the list; nothing else to change.
PELLARIN_PACKAGES=(
  cmake ninja-build g++ pkg-config
  libboost1.81-dev libsimdjson-dev libutf8proc-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nodejs npm
)

E2E_DIR="$ROOT/tests/e2e"

note() { printf '%s\n' "$*" >&2; }

package_present() {
  local name=$1
  # Some Node.js builds (NodeSource's) bring their own npm and conflict with Debian's
  # npm package: a working command is what counts.
  case $name in
    npm) command -v npm >/dev/null 2>&1 && return 0 ;;
    nodejs) command -v node >/dev/null 2>&1 && return 0 ;;
  esac
  [ "$(dpkg-query -W -f='${Status}' "$name" 2>/dev/null)" = "install ok installed" ]
}

# Installs the packages of PELLARIN_PACKAGES that are missing; does nothing, and
# touches no package list, when all are there.
ensure_packages() {
  local missing=() name
  for name in "${PELLARIN_PACKAGES[@]}"; do
    package_present "$name" || missing+=("$name")
  done
  [ ${#missing[@]} -eq 0 ] && return 0

  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
      sudo=(sudo -n)
    else
      note "missing packages: ${missing[*]} (run as root, or install them)"
      return 1
    fi
  fi
  note "installing: ${missing[*]}"
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
      apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
}

# Runs `npm ci` in tests/e2e when node_modules is missing or was installed from
# another package-lock.json.
ensure_node_modules() {
  local stamp="$E2E_DIR/node_modules/.pellarin-lock.sha256"
  local want
  want=$(sha256sum "$E2E_DIR/package-lock.json" | cut -d' ' -f1) || return 1
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
    return 0
  fi
  note "installing the end-to-end test's npm packages"
  (cd "$E2E_DIR" && npm ci --no-audit --no-fund --loglevel=error </dev/null) &&
    printf '%s\n' "$want" >"$stamp"
}

# Parallel jobs for compiling: every core, but no more than one per 2 GiB of
# available memory (a translation unit with Asio coroutines under the sanitizers
# takes well over 1 GiB with g++).
build_jobs() {
  if [ -n "${PELLARIN_JOBS:-}" ]; then
    printf '%s\n' "$PELLARIN_JOBS"
    return
  fi
  local cores mem_kib by_memory
  cores=$(nproc 2>/dev/null || echo 2)
  mem_kib=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null)
  by_memory=$(( ${mem_kib:-4194304} / (2 * 1024 * 1024) ))
  [ "$by_memory" -lt 1 ] && by_memory=1
  [ "$by_memory" -lt "$cores" ] && cores=$by_memory
  printf '%s\n' "$cores"
}
