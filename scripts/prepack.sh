#!/usr/bin/env bash
# Run by `npm pack`: builds the add-on, and gathers the licence notices of the libraries that are linked into it from
# the very copies that were linked.
source "$(dirname "$0")/common.sh"

quietly scripts/build.sh

heading() { printf '\n\n======== %s ========\n\n' "$1"; }

# Prints the lines of a file from the first match of one pattern to the next match of another, and fails without them.
excerpt() {
  local file=$1 first=$2 last=$3
  sed -n "/$first/,\$ { p; /$last/ q0; }; \$ q1" "$file" || {
    echo "Found no licence notice in $file" >&2
    return 1
  }
}

notices() {
  local gcc=/usr/share/doc/libgcc-12-dev/copyright
  echo "korvel.node contains the following libraries, each under its own licence."

  heading "curl (with changes)"
  cat build/deps/sources/curl-*/COPYING
  heading nghttp2
  cat build/deps/sources/nghttp2-*/COPYING
  heading OpenSSL
  excerpt /usr/share/doc/libssl-dev/copyright '^Copyright:' '^License:'
  cat /usr/share/common-licenses/Apache-2.0
  heading LZ4
  excerpt /usr/include/lz4.h 'Copyright' 'SUCH DAMAGE'
  heading Boost
  excerpt /usr/share/doc/libboost1.81-dev/copyright '^ Boost Software License - Version' 'DEALINGS IN THE SOFTWARE'
  heading "The GCC runtime (libstdc++ and libgcc)"
  excerpt "$gcc" '^GCC is Copyright' '^$'
  excerpt "$gcc" '^GCC RUNTIME LIBRARY EXCEPTION' '^requirements of the license of GCC'
  cat /usr/share/common-licenses/GPL-3
}

notices >packages/node/THIRD-PARTY-NOTICES.txt
