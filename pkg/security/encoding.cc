#include "pkg/security/encoding.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace security {
namespace {

constexpr std::string_view kStdChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::array<int8_t, 256> MakeDecodeTable(std::string_view chars) {
  std::array<int8_t, 256> t;
  t.fill(-1);
  for (size_t i = 0; i < chars.size(); ++i) t[static_cast<unsigned char>(chars[i])] = i;
  return t;
}

base::Status IllegalAt(size_t offset) {
  return base::Status::Error(fmt::format("illegal base64 data at input byte {}", offset));
}

}  // namespace

std::string Base64Encode(std::string_view data, Base64Alphabet alphabet, Base64Padding padding) {
  const std::string_view chars = alphabet == Base64Alphabet::kUrlSafe ? kUrlChars : kStdChars;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (static_cast<unsigned char>(data[i]) << 16) |
                 (static_cast<unsigned char>(data[i + 1]) << 8) |
                 static_cast<unsigned char>(data[i + 2]);
    out.push_back(chars[(v >> 18) & 63]);
    out.push_back(chars[(v >> 12) & 63]);
    out.push_back(chars[(v >> 6) & 63]);
    out.push_back(chars[v & 63]);
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out.push_back(chars[(v >> 18) & 63]);
    out.push_back(chars[(v >> 12) & 63]);
    if (rest == 2) out.push_back(chars[(v >> 6) & 63]);
    if (padding == Base64Padding::kWith) out.append(rest == 2 ? "=" : "==");
  }
  return out;
}

base::Result<SecretString> Base64Decode(std::string_view text, Base64Alphabet alphabet,
                                        Base64Padding padding) {
  static const std::array<int8_t, 256> kStdTable = MakeDecodeTable(kStdChars);
  static const std::array<int8_t, 256> kUrlTable = MakeDecodeTable(kUrlChars);
  const auto& table = alphabet == Base64Alphabet::kUrlSafe ? kUrlTable : kStdTable;

  size_t data_len = text.size();
  if (padding == Base64Padding::kWith) {
    if (text.size() % 4 != 0) {
      // The first byte that cannot be right: the end of the last complete quantum.
      return IllegalAt(text.size() / 4 * 4);
    }
    while (data_len > 0 && text.size() - data_len < 2 && text[data_len - 1] == '=') --data_len;
  }
  if (data_len % 4 == 1) return IllegalAt(data_len);

  SecretString out;
  out.reserve(data_len / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data_len; ++i) {
    const int8_t v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) return IllegalAt(i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Padding must make up exactly the missing part of the last quantum.
  if (padding == Base64Padding::kWith && text.size() - data_len != (4 - data_len % 4) % 4) {
    return IllegalAt(data_len);
  }
  OPENSSL_cleanse(&acc, sizeof(acc));
  return out;
}

std::string Base64UrlRawEncode(std::string_view data) {
  return Base64Encode(data, Base64Alphabet::kUrlSafe, Base64Padding::kWithout);
}

base::Result<SecretString> Base64UrlRawDecode(std::string_view text) {
  return Base64Decode(text, Base64Alphabet::kUrlSafe, Base64Padding::kWithout);
}

}  // namespace security
