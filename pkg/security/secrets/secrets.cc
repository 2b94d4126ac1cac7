#include "pkg/security/secrets/secrets.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/base/io.h"
#include "pkg/security/encoding.h"
#include "pkg/security/secret_file.h"
#include "pkg/sinkkit/utf8.h"

namespace security::secrets {
namespace {

using Table = std::map<std::string, SecretString, std::less<>>;

using Fd = base::UniqueFd;

// The exclusive lock on the vault's lock file, released with the descriptor.
class FileLock {
 public:
  static base::Result<std::unique_ptr<FileLock>> Acquire(const std::string& path) {
    auto lock = std::unique_ptr<FileLock>(
        new FileLock(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)));
    if (lock->fd_.get() < 0) return base::ErrnoStatus("open", path, errno);
    int rc;
    do {
      rc = ::flock(lock->fd_.get(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return base::ErrnoStatus("flock", path, errno);
    return lock;
  }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  Fd fd_;  // closing the descriptor releases the lock
};

using SecretJson = nlohmann::json;

// Reads a JSON object of strings straight into the table, wiping each string the parser hands
// over. (The parser's own scratch buffer is not ours to wipe when it grows; nlohmann-json does
// not build with a wiping string type.) Error texts never quote the input, which is secret.
class VaultReader final : public nlohmann::json_sax<SecretJson> {
 public:
  explicit VaultReader(Table* table) : table_(table) {}

  const std::string& error() const { return error_; }

  bool null() override { return Scalar("null"); }
  bool boolean(bool) override { return Scalar("boolean"); }
  bool number_integer(number_integer_t) override { return Scalar("number"); }
  bool number_unsigned(number_unsigned_t) override { return Scalar("number"); }
  bool number_float(number_float_t, const string_t&) override { return Scalar("number"); }
  bool binary(binary_t&) override { return Scalar("binary"); }
  bool string(string_t& val) override {
    if (depth_ != 1) {
      Wipe(val);
      return Scalar("string");
    }
    (*table_)[key_] = SecretString(std::string_view(val.data(), val.size()));
    Wipe(val);
    return true;
  }
  bool start_object(std::size_t) override {
    if (depth_ != 0) return Fail(fmt::format("value of \"{}\" is an object, not a string", key_));
    depth_ = 1;
    return true;
  }
  bool key(string_t& val) override {
    key_.assign(val.data(), val.size());
    return true;
  }
  bool end_object() override {
    depth_ = 2;  // nothing may follow
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ != 0) return Fail(fmt::format("value of \"{}\" is an array, not a string", key_));
    return Fail("the vault is an array, not an object");
  }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    if (error_.empty()) {
      error_ = position > size_ ? "unexpected end of JSON input"
                                : fmt::format("invalid JSON at byte {}", position);
    }
    return false;
  }

  void set_size(std::size_t n) { size_ = n; }
  bool top_level_null() const { return top_null_; }

 private:
  bool Scalar(const char* type) {
    if (depth_ == 0 && std::string_view(type) == "null") {
      top_null_ = true;
      return true;
    }
    if (depth_ == 0) return Fail(fmt::format("the vault is a {}, not an object", type));
    return Fail(fmt::format("value of \"{}\" is a {}, not a string", key_, type));
  }
  bool Fail(std::string msg) {
    error_ = std::move(msg);
    return false;
  }
  static void Wipe(string_t& s) { OPENSSL_cleanse(s.data(), s.capacity()); }

  Table* table_;
  std::string key_;
  std::string error_;
  int depth_ = 0;
  bool top_null_ = false;
  std::size_t size_ = 0;
};

// The value of the four hexadecimal digits at `s[i]`, or -1.
int Hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    const char c = s[k];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return -1;
    }
    v = v * 16 + d;
  }
  return v;
}

// The vault may have been written by a tool that reads strings as Go's decoder does: a byte that
// is not part of valid UTF-8, and an escaped UTF-16 surrogate that is not half of a valid pair,
// stand for U+FFFD there. The JSON reader refuses both, so inside strings they are rewritten to
// U+FFFD first; everything else, and everything outside strings, is left for the reader to judge.
SecretString ReplaceInvalidText(std::string_view in) {
  SecretString out;
  out.reserve(in.size());
  bool in_string = false;
  size_t i = 0;
  while (i < in.size()) {
    const char c = in[i];
    if (!in_string || c == '"') {
      if (c == '"') in_string = !in_string;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '\\') {
      const int hi = in.substr(i + 1).starts_with('u') ? Hex4(in, i + 2) : -1;
      if (hi >= 0xD800 && hi <= 0xDFFF) {
        const bool paired = hi < 0xDC00 && in.substr(i + 6).starts_with("\\u") &&
                            Hex4(in, i + 8) >= 0xDC00 && Hex4(in, i + 8) <= 0xDFFF;
        if (paired) {
          out.append(in.substr(i, 12));
          i += 12;
        } else {
          out.append("\\ufffd");
          i += 6;
        }
        continue;
      }
      out.append(in.substr(i, 2));  // any other escape, judged by the reader
      i += 2;
      continue;
    }
    const size_t n = sinkkit::UTF8SequenceLength(in.substr(i));
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(in.substr(i, n));
      i += n;
    }
  }
  return out;
}

base::Status ParseVault(const SecretString& raw, Table* table) {
  const SecretString content = ReplaceInvalidText(raw.view());
  VaultReader reader(table);
  reader.set_size(content.size());
  const bool ok = SecretJson::sax_parse(content.view(), &reader);
  if (!ok || !reader.error().empty()) {
    table->clear();
    return base::Status::Error(reader.error().empty() ? "invalid JSON" : reader.error());
  }
  return base::OkStatus();
}

base::Status Load(const std::string& path, Table* table) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    if (errno == ENOENT) return base::OkStatus();
    return base::Wrap(base::ErrnoStatus("open", path, errno), "failed to load insecure secrets",
                      ": ");
  }
  auto content = ReadSecretFile(fd.get(), path);
  if (!content.ok()) return base::Wrap(content.status(), "failed to load insecure secrets", ": ");
  return base::Wrap(ParseVault(*content, table), "failed to unmarshal insecure secrets", ": ");
}

void AppendQuoted(SecretString& out, std::string_view s) {
  out.push_back('"');
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      default:
        if (c < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// The written form: "{", one member per line indented by a tab in ascending byte order of the
// names, "}" with no newline after it; "{}" for an empty vault.
base::Result<SecretString> Marshal(const Table& table) {
  SecretString out;
  if (table.empty()) {
    out.append("{}");
    return out;
  }
  out.append("{\n");
  bool first = true;
  for (const auto& [name, value] : table) {
    if (!sinkkit::IsValidUTF8(name))
      return base::Status::Error("a secret name is not valid UTF-8 text");
    if (!sinkkit::IsValidUTF8(value.view())) {
      return base::Status::Error(
          fmt::format("the value of secret \"{}\" is not valid UTF-8 text", name));
    }
    if (!first) out.append(",\n");
    first = false;
    out.push_back('\t');
    AppendQuoted(out, name);
    out.append(": ");
    AppendQuoted(out, value.view());
  }
  out.append("\n}");
  return out;
}

base::Status Save(const std::string& path, const Table& table) {
  auto content = Marshal(table);
  if (!content.ok()) {
    return base::Wrap(content.status(), "failed to marshal insecure secrets", ": ");
  }
  return base::Wrap(base::WriteFileAtomically(path, content->view(), 0600),
                    "failed to write insecure secrets", ": ");
}

}  // namespace

InsecureKeyVault::InsecureKeyVault(InsecureKeyVaultConfig config)
    : path_(std::move(config.InsecurePath)), lock_path_(path_ + ".lock") {}

base::Status InsecureKeyVault::DeleteSecret(const base::Context&, std::string_view name) {
  base::MutexLock guard(&mu_);
  ASSIGN_OR_RETURN(auto lock, FileLock::Acquire(lock_path_));
  Table table;
  RETURN_IF_ERROR(Load(path_, &table));
  if (auto it = table.find(name); it != table.end()) table.erase(it);
  return Save(path_, table);
}

base::Result<SecretString> InsecureKeyVault::GetSecret(const base::Context&,
                                                       std::string_view name) {
  base::MutexLock guard(&mu_);
  ASSIGN_OR_RETURN(auto lock, FileLock::Acquire(lock_path_));
  Table table;
  RETURN_IF_ERROR(Load(path_, &table));
  auto it = table.find(name);
  if (it == table.end()) return base::Status::FromKind(kErrNotExist);
  return it->second;
}

base::Status InsecureKeyVault::SetSecret(const base::Context&, std::string_view name,
                                         std::string_view value) {
  base::MutexLock guard(&mu_);
  ASSIGN_OR_RETURN(auto lock, FileLock::Acquire(lock_path_));
  Table table;
  RETURN_IF_ERROR(Load(path_, &table));
  table.insert_or_assign(std::string(name), SecretString(value));
  return Save(path_, table);
}

std::unique_ptr<InsecureKeyVault> NewInsecureKeyVault(InsecureKeyVaultConfig config) {
  return std::make_unique<InsecureKeyVault>(std::move(config));
}

}  // namespace security::secrets
