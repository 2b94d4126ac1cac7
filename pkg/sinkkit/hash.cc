#include "pkg/sinkkit/hash.h"

#include <openssl/evp.h>

#include <memory>

namespace sinkkit {

base::Result<std::string> MD5Hex(std::string_view data) {
  std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, "MD5", "-fips"),
                                                     &EVP_MD_free);
  if (md == nullptr) return base::Status::Error("failed to fetch MD5 from OpenSSL");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, md.get(), nullptr) != 1) {
    return base::Status::Error("failed to compute MD5 digest");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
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
