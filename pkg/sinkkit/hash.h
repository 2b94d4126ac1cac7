// Content hashes: the MD5 digest of a value's JSON text, as 32 lower-case hexadecimal digits.
//
// The agent tells the commander whether its policy, server settings or agent information changed
// by such hashes, and the commander compares them with its own, so the JSON text must be exactly
// the bytes of gojson::Writer (Go's encoding/json form). A value takes part by having a member
//   void WriteJSON(sinkkit::gojson::Writer& w) const;
// that writes itself as one JSON value (fields in declaration order), or callers pass a function
// that writes the value. A missing value (nullptr) hashes the text null.
//
// MD5 serves change detection only. It is fetched with the "-fips" property query so that it keeps
// working when OpenSSL runs in approved mode.
//
// All functions are thread-safe and keep no state.
#ifndef ORVEL_PKG_SINKKIT_HASH_H_
#define ORVEL_PKG_SINKKIT_HASH_H_

#include <openssl/types.h>

#include <concepts>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/base/status.h"
#include "pkg/sinkkit/gojson.h"

namespace sinkkit {

template <typename T>
concept JSONWritable = requires(const T& v, gojson::Writer& w) {
  v.WriteJSON(w);
};

// OpenSSL's MD5, fetched once with the "-fips" property query; nullptr (logged once) when OpenSSL
// offers none. Every MD5 of the system (content hashes, md5_agg, node and block hashes) uses it.
const EVP_MD* Md5Algorithm();

// The MD5 digest of `data` as 32 lower-case hexadecimal digits. Fails only when OpenSSL offers no
// MD5 implementation.
base::Result<std::string> MD5Hex(std::string_view data);

// Runs `write` on a fresh writer and hashes its text. Fails with the writer's error (a float that
// JSON cannot hold, a time out of range) or MD5Hex's.
base::Result<std::string> ComputeHash(const std::function<void(gojson::Writer&)>& write);

template <JSONWritable T>
base::Result<std::string> ComputeHash(const T& value) {
  return ComputeHash([&](gojson::Writer& w) { value.WriteJSON(w); });
}

// A pointer to a record: nullptr hashes "null".
template <JSONWritable T>
base::Result<std::string> ComputeHash(const T* value) {
  return ComputeHash([&](gojson::Writer& w) {
    if (value == nullptr) {
      w.Null();
    } else {
      value->WriteJSON(w);
    }
  });
}

}  // namespace sinkkit

#endif  // ORVEL_PKG_SINKKIT_HASH_H_
