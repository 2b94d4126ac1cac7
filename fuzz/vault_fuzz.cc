// The vault file as found on disk: any content, read through a lookup. A vault that reads must
// survive a save and read the same afterwards.
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/fuzz_check.h"
#include "pkg/base/context.h"
#include "pkg/security/secrets/secrets.h"

namespace {

const std::string& VaultPath() {
  static const std::string path = [] {
    char dir[] = "/tmp/orvel-fuzz-vault-XXXXXX";
    FUZZ_CHECK(mkdtemp(dir) != nullptr, "mkdtemp");
    static std::string made = dir;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(made, ec);
    });
    return made + "/vault.json";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = VaultPath();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    FUZZ_CHECK(out.good(), "writing the vault");
  }
  security::secrets::InsecureKeyVault vault({.InsecurePath = path});
  const base::Context ctx = base::Context::Background();
  auto before = vault.GetSecret(ctx, "key");
  if (!before.ok() && !base::Is(before.status(), security::secrets::kErrNotExist)) return 0;

  // The vault reads: a change of another name must keep "key" as it was.
  const base::Status set = vault.SetSecret(ctx, "other", "value");
  FUZZ_CHECK(set.ok(), set.message());
  auto after = vault.GetSecret(ctx, "key");
  FUZZ_CHECK(after.ok() == before.ok(), "a save lost or made up a secret");
  if (before.ok()) FUZZ_CHECK(*after == *before, "a save changed a secret");
  return 0;
}
