#!/usr/bin/env bash
# Builds static curl and nghttp2 into build/deps/NAME, once. Debian's own archives of the two cannot go into a shared
# object, so they are built from its source packages, which carry its security patches: those of Debian 13, whose
# curl and nghttp2 are newer than the system's own, from the same archives.
#
# Usage: build-curl.sh NAME [CMAKE_ARGUMENT...]
source "$(dirname "$0")/common.sh"

prefix=$root/build/deps/$1
sources=$root/build/deps/sources
shift
recipe=(scripts/build-curl.sh scripts/curl.patch scripts/nghttp2.patch)
cat "${recipe[@]}" | cmp -s - "$prefix/.recipe" && exit

release=trixie
if [[ $(cat "$sources/.fetched" 2>/dev/null) != "$release" ]]; then
  if ! grep -qsx 'VERSION_CODENAME=bookworm' /etc/os-release; then
    echo "Not Debian 12: put static, position-independent builds of curl and nghttp2 on CMAKE_PREFIX_PATH." >&2
    exit
  fi
  echo "Fetching the sources of curl and nghttp2"
  rm -rf "$sources"
  private_apt "$sources/apt" "$(dpkg --print-architecture)" "$release"
  (cd "$sources" && quietly apt-get -c apt/apt.conf source curl nghttp2)
  echo "$release" >"$sources/.fetched"
fi

# The sources outlive a change to a patch, so the one that they have is taken out first.
patch_sources() {
  local name=$1 applied=$2
  local tree=("$sources/$name"-*/)
  [[ ! -e $applied ]] || quietly patch --force --no-backup-if-mismatch -p1 -d "${tree[0]}" --reverse -i "$applied"
  rm -f "$applied"
  quietly patch --force --no-backup-if-mismatch -p1 -d "${tree[0]}" -i "$root/scripts/$name.patch"
  cp "scripts/$name.patch" "$applied"
}
patch_sources curl "$sources/applied.patch"
patch_sources nghttp2 "$sources/applied-nghttp2.patch"

build() {
  local name=$1
  shift
  echo "Building $name"
  quietly cmake -G Ninja -S "$sources/$name"-*/ -B "$prefix/objects/$name" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
    -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG -ffunction-sections -fdata-sections -ffile-prefix-map=$sources/=" \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DCMAKE_INSTALL_LIBDIR=lib \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix" "$@"
  quietly cmake --build "$prefix/objects/$name" --target install
}

rm -rf "$prefix"
build nghttp2 "$@" -DENABLE_LIB_ONLY=ON -DENABLE_DOC=OFF -DBUILD_TESTING=OFF \
  -DBUILD_STATIC_LIBS=ON -DBUILD_SHARED_LIBS=OFF
# Compression libraries that are left on AUTO would be found, and linked as the system's shared ones.
build curl "$@" -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
  -DBUILD_EXAMPLES=OFF -DBUILD_LIBCURL_DOCS=OFF -DBUILD_MISC_DOCS=OFF -DENABLE_CURL_MANUAL=OFF \
  -DHTTP_ONLY=ON -DCURL_USE_OPENSSL=ON -DOPENSSL_USE_STATIC_LIBS=ON -DUSE_NGHTTP2=ON \
  -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
  -DCURL_DISABLE_COOKIES=ON -DCURL_DISABLE_NETRC=ON -DCURL_DISABLE_NTLM=ON \
  -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none
cat "${recipe[@]}" >"$prefix/.recipe"
