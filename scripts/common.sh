# Shared by the scripts in this folder, which all run from the repository's root.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$PWD

# Runs a command and shows what it printed only if it fails.
quietly() {
  local output
  output=$("$@" 2>&1) || {
    printf '%s\n' "$output" >&2
    return 1
  }
}

# Installs those of the given Debian packages that are missing.
need_packages() {
  if ! grep -qsx 'VERSION_CODENAME=bookworm' /etc/os-release; then
    echo "Not Debian 12, so nothing is installed for you. This step needs the equivalents of: $*" >&2
    return
  fi
  local package missing=() sudo=()
  for package; do
    [[ $(dpkg-query -Wf '${db:Status-Status}' "$package" 2>/dev/null) == installed ]] || missing+=("$package")
  done
  ((${#missing[@]})) || return 0
  ((EUID == 0)) || sudo=(sudo)
  echo "Installing ${missing[*]}"
  quietly "${sudo[@]}" apt-get update
  quietly "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
}

# Installs the npm packages of the given folder unless they match its lock file already.
need_node_modules() {
  cmp -s "$1/package-lock.json" "$1/node_modules/.installed" && return
  echo "Installing the npm packages of $1"
  quietly npm ci --prefix "$1" --include=dev --ignore-scripts
  cp "$1/package-lock.json" "$1/node_modules/.installed"
}

# Sets up a private apt in the given folder, for the given architecture, with the system's Debian sources, and the
# source packages of the given release (the system's own unless named) from the same archives. `apt-get -c
# FOLDER/apt.conf` then checks Debian's signatures and changes nothing on the system.
#
# Usage: private_apt FOLDER ARCHITECTURE [SOURCE_RELEASE]
private_apt() {
  local folder=$1 architecture=$2 release=${3:-bookworm}
  mkdir -p "$folder"/{lists/partial,cache/archives/partial,sources}
  : >"$folder/status"
  # shellcheck disable=SC2016
  apt-get indextargets --no-release-info --format '$(REPO_URI) $(RELEASE)' 'Identifier: Packages' 'Component: main' |
    awk -v release="$release" '$2 ~ /^bookworm(-updates|-security)?$/ && !seen[$0]++ {
      print "deb " $0 " main"; sub(/^bookworm/, release, $2); print "deb-src " $1 " " $2 " main" }' \
      >"$folder/sources/debian.list"
  cat >"$folder/apt.conf" <<EOF
Dir::State::lists "$folder/lists";
Dir::State::status "$folder/status";
Dir::Cache "$folder/cache";
Dir::Etc::sourcelist "/dev/null";
Dir::Etc::sourceparts "$folder/sources";
APT::Architecture "$architecture";
APT::Architectures { "$architecture"; };
Acquire::Languages "none";
EOF
  quietly apt-get -c "$folder/apt.conf" update --error-on=any
}

# Installs the sanitizers' runtimes, and the symbolizer that puts names and lines into their reports.
need_sanitizers() {
  need_packages libclang-rt-19-dev llvm-19
  export UBSAN_OPTIONS=print_stacktrace=1
}
