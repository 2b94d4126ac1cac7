// SecretString: text that holds key material (a private key's PEM text, an unwrapped
// data-encryption key, the vault's contents).
//
// Every buffer it ever used is wiped with OPENSSL_cleanse before it goes back to the allocator,
// and a moved-from SecretString is wiped too. A copy taken out with str() is the caller's to
// protect. There is deliberately no stream operator or fmt formatter, so that a secret cannot
// slip into a log line by accident.
//
// Thread-compatible, like std::string.
#ifndef ORVEL_PKG_SECURITY_SECRET_STRING_H_
#define ORVEL_PKG_SECURITY_SECRET_STRING_H_

#include <openssl/crypto.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace security {

// An allocator that wipes memory before releasing it.
template <typename T>
struct CleansingAllocator {
  using value_type = T;
  CleansingAllocator() noexcept = default;
  template <typename U>
  CleansingAllocator(const CleansingAllocator<U>&) noexcept {}  // NOLINT
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    OPENSSL_cleanse(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <typename U>
  bool operator==(const CleansingAllocator<U>&) const noexcept {
    return true;
  }
};

using CleansedString = std::basic_string<char, std::char_traits<char>, CleansingAllocator<char>>;

class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text) : s_(text.data(), text.size()) {}
  SecretString(const SecretString& other) : s_(other.s_) {}
  SecretString(SecretString&& other) noexcept : s_(std::move(other.s_)) { other.Wipe(); }
  SecretString& operator=(const SecretString& other) {
    if (this != &other) {
      Wipe();
      s_ = other.s_;
    }
    return *this;
  }
  SecretString& operator=(SecretString&& other) noexcept {
    if (this != &other) {
      Wipe();
      s_ = std::move(other.s_);
      other.Wipe();
    }
    return *this;
  }
  ~SecretString() { Wipe(); }

  std::string_view view() const { return std::string_view(s_.data(), s_.size()); }
  const char* data() const { return s_.data(); }
  std::size_t size() const { return s_.size(); }
  bool empty() const { return s_.empty(); }
  // A plain copy, for APIs that take std::string (a protobuf field, for example).
  std::string str() const { return std::string(view()); }

  void append(std::string_view text) { s_.append(text.data(), text.size()); }
  void push_back(char c) { s_.push_back(c); }
  void reserve(std::size_t n) { s_.reserve(n); }
  // Gives write access to the buffer, for filling it from a read(2) or a decoder.
  CleansedString& buffer() { return s_; }

  friend bool operator==(const SecretString& a, const SecretString& b) {
    return a.view() == b.view();
  }
  friend bool operator==(const SecretString& a, std::string_view b) { return a.view() == b; }

 private:
  // Wipes the current buffer (inline or allocated) and empties the string.
  void Wipe() noexcept {
    OPENSSL_cleanse(s_.data(), s_.capacity());
    s_.clear();
  }

  CleansedString s_;
};

}  // namespace security

#endif  // ORVEL_PKG_SECURITY_SECRET_STRING_H_
