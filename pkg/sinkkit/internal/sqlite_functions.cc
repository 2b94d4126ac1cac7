// The SQL functions every connection has: md5_agg (an aggregate and window function) and
// valid_utf8.
#include <openssl/evp.h>
#include <sqlite3.h>

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "pkg/sinkkit/hash.h"
#include "pkg/sinkkit/internal/sqlite_conn.h"
#include "pkg/sinkkit/utf8.h"

namespace sinkkit::internal {
namespace {

// Names a value's SQLite type for the error text; text, and whatever has no case here, comes out
// as "string".
const char* DriverTypeName(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "int64";
    case SQLITE_FLOAT:
      return "float64";
    default:
      return "string";
  }
}

// Fails the running SQL function and names the type of the value it rejected: an integer given to
// md5_agg ends the message with "int64".
void ResultTypeError(sqlite3_context* c, int type) {
  const std::string msg =
      fmt::format("function did not return a valid driver.Value: {}", DriverTypeName(type));
  sqlite3_result_error(c, msg.c_str(), static_cast<int>(msg.size()));
}

// Returns a context the caller must free, or null when the algorithm is missing or the context
// cannot be created or initialised.
EVP_MD_CTX* NewMd5Context() {
  const EVP_MD* md = Md5Algorithm();
  if (md == nullptr) return nullptr;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx != nullptr && EVP_DigestInit_ex2(ctx, md, nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

// Writes the digest of `ctx` (left unchanged) or of no bytes when `ctx` is null.
void ResultDigest(sqlite3_context* c, const EVP_MD_CTX* ctx) {
  // Finalising ends a digest, but the window form asks for a value and then steps more rows into
  // the same context, so the work is done on a copy.
  EVP_MD_CTX* copy = ctx != nullptr ? EVP_MD_CTX_new() : NewMd5Context();
  if (copy == nullptr || (ctx != nullptr && EVP_MD_CTX_copy_ex(copy, ctx) != 1)) {
    EVP_MD_CTX_free(copy);
    sqlite3_result_error(c, "md5_agg: MD5 is not available", -1);
    return;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const bool ok = EVP_DigestFinal_ex(copy, digest, &len) == 1;
  EVP_MD_CTX_free(copy);
  if (!ok) {
    sqlite3_result_error(c, "md5_agg: MD5 failed", -1);
    return;
  }
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call; the array is gone once this
  // function returns.
  sqlite3_result_blob(c, digest, static_cast<int>(len), SQLITE_TRANSIENT);
}

// Feeds a row's blobs to the digest in argument order with nothing between them, so (x'01',
// x'0203') and (x'0102', x'03') add the same bytes. NULL adds nothing; another type fails the
// statement.
void Md5AggStep(sqlite3_context* c, int argc, sqlite3_value** argv) {
  // SQLite returns the same memory for every row of a group, zero-filled at first, so a null slot
  // means that no context exists yet.
  auto** slot = static_cast<EVP_MD_CTX**>(sqlite3_aggregate_context(c, sizeof(EVP_MD_CTX*)));
  if (slot == nullptr) {
    sqlite3_result_error_nomem(c);
    return;
  }
  if (*slot == nullptr) {
    *slot = NewMd5Context();
    if (*slot == nullptr) {
      sqlite3_result_error(c, "md5_agg: MD5 is not available", -1);
      return;
    }
  }
  for (int i = 0; i < argc; ++i) {
    const int type = sqlite3_value_type(argv[i]);
    if (type == SQLITE_NULL) continue;
    if (type != SQLITE_BLOB) {
      ResultTypeError(c, type);
      return;
    }
    const void* data = sqlite3_value_blob(argv[i]);
    const int n = sqlite3_value_bytes(argv[i]);
    if (n > 0 && EVP_DigestUpdate(*slot, data, static_cast<size_t>(n)) != 1) {
      sqlite3_result_error(c, "md5_agg: MD5 failed", -1);
      return;
    }
  }
}

void Md5AggValue(sqlite3_context* c) {
  // Size 0 looks the memory up without allocating it; null means no row was stepped, and the
  // result is then the digest of no bytes.
  auto** slot = static_cast<EVP_MD_CTX**>(sqlite3_aggregate_context(c, 0));
  ResultDigest(c, slot != nullptr ? *slot : nullptr);
}

void Md5AggFinal(sqlite3_context* c) {
  auto** slot = static_cast<EVP_MD_CTX**>(sqlite3_aggregate_context(c, 0));
  ResultDigest(c, slot != nullptr ? *slot : nullptr);
  if (slot != nullptr) {
    // SQLite releases the slot itself but not the context it points to, so the context is freed
    // here, after the digest is taken.
    EVP_MD_CTX_free(*slot);
    *slot = nullptr;
  }
}

// Leaving the window changes nothing: the value covers every row stepped so far.
void Md5AggInverse(sqlite3_context*, int, sqlite3_value**) {}

void ValidUTF8(sqlite3_context* c, int, sqlite3_value** argv) {
  const int type = sqlite3_value_type(argv[0]);
  switch (type) {
    case SQLITE_NULL:
      // NULL counts as not valid: the answer is 0, not NULL.
      sqlite3_result_int(c, 0);
      return;
    case SQLITE_BLOB: {
      const auto* p = static_cast<const unsigned char*>(sqlite3_value_blob(argv[0]));
      sqlite3_result_int(
          c, IsValidUTF8(std::string_view(reinterpret_cast<const char*>(p),
                                          static_cast<size_t>(sqlite3_value_bytes(argv[0])))));
      return;
    }
    case SQLITE_TEXT: {
      // The text is fetched before its byte count, because the fetch may convert the value to
      // UTF-8 and change its length.
      const unsigned char* p = sqlite3_value_text(argv[0]);
      sqlite3_result_int(
          c, IsValidUTF8(std::string_view(reinterpret_cast<const char*>(p),
                                          static_cast<size_t>(sqlite3_value_bytes(argv[0])))));
      return;
    }
    default:
      ResultTypeError(c, type);
  }
}

}  // namespace

// SQLite keeps functions per connection, so this must run on each one that uses them. The -1 lets
// md5_agg take any number of arguments; the first failing code is returned.
int RegisterFunctions(sqlite3* db) {
  int rc =
      sqlite3_create_window_function(db, "md5_agg", -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                     Md5AggStep, Md5AggFinal, Md5AggValue, Md5AggInverse, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_create_function(db, "valid_utf8", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                 ValidUTF8, nullptr, nullptr);
  }
  return rc;
}

}  // namespace sinkkit::internal
