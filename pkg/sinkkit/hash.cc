/*
 * Turns bytes, or the text a callback writes into a gojson::Writer, into a digest through
 * OpenSSL's EVP interface. ComputeHash hands the writer's text to MD5Hex, which takes its
 * algorithm handle from Md5Algorithm.
 */
#include "pkg/sinkkit/hash.h"

#include <openssl/evp.h>

#include "pkg/sinkkit/log/log.h"

namespace sinkkit {

// Concurrent first callers share one fetch, since a function-local static is initialised once. A
// failed fetch is kept as nullptr too, so it is not retried.
const EVP_MD* Md5Algorithm() {
  // Fetched once and kept for the life of the process.
  static const EVP_MD* const md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "MD5", "-fips");
    if (m == nullptr) log::Error("MD5 is not available from OpenSSL");
    return m;
  }();
  return md;
}

base::Result<std::string> MD5Hex(std::string_view data) {
  const EVP_MD* md = Md5Algorithm();
  if (md == nullptr) return base::Status::Error("failed to fetch MD5 from OpenSSL");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, md, nullptr) != 1) {
    return base::Status::Error("failed to compute MD5 digest");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    // High nibble first: the byte 0x3A gives "3", then "a".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

base::Result<std::string> ComputeHash(const std::function<void(gojson::Writer&)>& write) {
  gojson::Writer w;
  write(w);
  if (!w.status().ok()) return w.status();
  return MD5Hex(w.str());
}

}  // namespace sinkkit
