# Every library is linked statically: the add-on needs nothing but the C library at run time.

# Defines NAME::NAME for a library that comes without a CMake package. Without an archive it is header-only.
function(import_library name header)
  find_path(${name}_INCLUDE_DIR ${header} REQUIRED)
  add_library(${name}::${name} INTERFACE IMPORTED)
  target_include_directories(${name}::${name} INTERFACE ${${name}_INCLUDE_DIR})
  if(ARGN)
    find_library(${name}_LIBRARY ${ARGN} REQUIRED)
    target_link_libraries(${name}::${name} INTERFACE ${${name}_LIBRARY})
  endif()
endfunction()

set(OPENSSL_USE_STATIC_LIBS ON)
find_package(Boost 1.81 REQUIRED CONFIG)
find_package(GTest REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Threads REQUIRED)

# Left to itself, Asio uses thread-local variables only on x86. Elsewhere it takes thread keys, which static destructors
# delete under the runtime's threads as the process exits.
target_compile_definitions(Boost::headers INTERFACE BOOST_ASIO_HAS_THREAD_KEYWORD_EXTENSION=1)

import_library(lz4 lz4.h liblz4.a)
import_library(xxhash xxhash.h)
import_library(nghttp2 nghttp2/nghttp2.h libnghttp2.a)
import_library(curl curl/curl.h libcurl.a)
target_link_libraries(curl::curl INTERFACE nghttp2::nghttp2 OpenSSL::SSL)
