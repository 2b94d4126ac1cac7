#include "pkg/security/secrets/secrets.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "testing/util/temp_dir.h"

namespace security::secrets {
namespace {

using testing_util::TempDir;
namespace fs = std::filesystem;

const base::Context kCtx;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class VaultTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_.Path("keychain"); }
  std::unique_ptr<InsecureKeyVault> Vault() const { return NewInsecureKeyVault({Path()}); }
  std::string Content() const { return TempDir::ReadFile(Path()); }

  TempDir dir_;
};

TEST_F(VaultTest, GetOnMissingFileCreatesOnlyTheLockFile) {
  auto r = Vault()->GetSecret(kCtx, "agent_id");
  EXPECT_TRUE(base::Is(r.status(), kErrNotExist));
  EXPECT_EQ(r.status().message(), "record does not exist");
  EXPECT_FALSE(fs::exists(Path()));
  EXPECT_EQ(ModeOf(Path() + ".lock"), 0600);
}

TEST_F(VaultTest, SetGetDeleteWriteTheDocumentedForm) {
  auto v = Vault();
  ASSERT_TRUE(v->SetSecret(kCtx, "b", "first").ok());
  EXPECT_EQ(Content(), "{\n\t\"b\": \"first\"\n}");
  EXPECT_EQ(ModeOf(Path()), 0600);
  ASSERT_TRUE(v->SetSecret(kCtx, "b", "second").ok());
  ASSERT_TRUE(v->SetSecret(kCtx, "a", "x").ok());
  ASSERT_TRUE(v->SetSecret(kCtx, "B", "y").ok());
  EXPECT_EQ(Content(), "{\n\t\"B\": \"y\",\n\t\"a\": \"x\",\n\t\"b\": \"second\"\n}");
  auto got = v->GetSecret(kCtx, "b");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->view(), "second");
  EXPECT_TRUE(base::Is(v->GetSecret(kCtx, "A").status(), kErrNotExist));

  ASSERT_TRUE(v->DeleteSecret(kCtx, "a").ok());
  ASSERT_TRUE(v->DeleteSecret(kCtx, "B").ok());
  ASSERT_TRUE(v->DeleteSecret(kCtx, "b").ok());
  EXPECT_EQ(Content(), "{}");
  EXPECT_FALSE(fs::exists(Path() + ".tmp"));
}

TEST_F(VaultTest, DeleteOfAbsentNameOnMissingFileCreatesEmptyVault) {
  ASSERT_TRUE(Vault()->DeleteSecret(kCtx, "nothing").ok());
  EXPECT_EQ(Content(), "{}");
  EXPECT_EQ(ModeOf(Path()), 0600);
}

TEST_F(VaultTest, ValuesRoundTripByteForByteAndParseWithAnyReader) {
  const std::string pem = "-----BEGIN RSA PRIVATE KEY-----\nMIIG\n-----END RSA PRIVATE KEY-----\n";
  const std::string odd =
      "quote\" back\\slash tab\t cr\r ctl\x01 <&> gr\xc3\xbc\xc3\x9f \xe2\x82\xac";
  auto v = Vault();
  ASSERT_TRUE(v->SetSecret(kCtx, "private_key", pem).ok());
  ASSERT_TRUE(v->SetSecret(kCtx, "odd \"name\"", odd).ok());
  EXPECT_EQ(Vault()->GetSecret(kCtx, "private_key")->view(), pem);
  EXPECT_EQ(Vault()->GetSecret(kCtx, "odd \"name\"")->view(), odd);
  auto j = nlohmann::json::parse(Content(), nullptr, false);
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j["private_key"], pem);
  EXPECT_EQ(j["odd \"name\""], odd);

  // A file written by someone else in another layout reads too, and null is an empty vault.
  dir_.WriteFile("keychain", "  {\"z\":\"1\" ,  \"a\" : \"\\u00fc\\n\"}  ");
  EXPECT_EQ(Vault()->GetSecret(kCtx, "a")->view(), "\xc3\xbc\n");
  dir_.WriteFile("keychain", "null");
  EXPECT_TRUE(base::Is(Vault()->GetSecret(kCtx, "a").status(), kErrNotExist));
}

TEST_F(VaultTest, InvalidTextInTheFileReadsAsReplacementCharacters) {
  const std::string kFFFD = "\xef\xbf\xbd";
  struct Case {
    std::string in;  // a JSON string literal's content as stored
    std::string want;
  };
  const Case cases[] = {
      {"a\\ud800b", "a" + kFFFD + "b"},                       // lone high surrogate
      {"\\udc00", kFFFD},                                     // lone low surrogate
      {"\\ud800\\u0041", kFFFD + "A"},                        // high one, then no low one
      {"\\ud800\\ud83d\\ude00", kFFFD + "\xf0\x9f\x98\x80"},  // the second pair holds
      {"\\ud83d\\ude00", "\xf0\x9f\x98\x80"},                 // a valid pair stays
      {"x\xffy", "x" + kFFFD + "y"},                          // invalid byte
      {"\xe2\x82", kFFFD + kFFFD},                            // truncated sequence, byte by byte
      {"\xed\xa0\x80", kFFFD + kFFFD + kFFFD},                // encoded surrogate
      {"\\\\ud800", "\\ud800"},                               // an escaped backslash, not an escape
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    dir_.WriteFile("keychain", "{\"k\": \"" + c.in + "\", \"other\": \"o\"}");
    auto v = Vault();
    auto got = v->GetSecret(kCtx, "k");
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(got->view(), c.want);
    // The vault stays usable: saving writes the replaced text.
    ASSERT_TRUE(v->SetSecret(kCtx, "n", "v").ok());
    EXPECT_EQ(v->GetSecret(kCtx, "k")->view(), c.want);
  }
  // Outside strings nothing is forgiven.
  dir_.WriteFile("keychain", "{\"k\": \"v\"}\xff");
  EXPECT_FALSE(Vault()->GetSecret(kCtx, "k").ok());
}

TEST_F(VaultTest, ValueThatIsNotTextIsRefusedAndVaultKept) {
  auto v = Vault();
  ASSERT_TRUE(v->SetSecret(kCtx, "a", "x").ok());
  auto s = v->SetSecret(kCtx, "b", "\xff\xfe");
  EXPECT_TRUE(s.message().starts_with("failed to marshal insecure secrets: ")) << s.message();
  EXPECT_EQ(Content(), "{\n\t\"a\": \"x\"\n}");
}

TEST_F(VaultTest, UnparsableVaultFailsEveryOperationAndIsNotOverwritten) {
  const std::string cases[] = {"",
                               "{\"a\": 1}",
                               "{\"a\": \"x\"",
                               "[\"a\"]",
                               "\"a\"",
                               "{\"a\": {\"b\": \"c\"}}",
                               "{\"a\": \"x\"} trailing"};
  for (const std::string& content : cases) {
    dir_.WriteFile("keychain", content);
    auto v = Vault();
    std::vector<base::Status> results = {v->GetSecret(kCtx, "a").status(),
                                         v->SetSecret(kCtx, "a", "new"),
                                         v->DeleteSecret(kCtx, "a")};
    for (const auto& s : results) {
      EXPECT_TRUE(s.message().starts_with("failed to unmarshal insecure secrets: "))
          << content << " -> " << s.message();
      // The secret texts never show in the error.
      EXPECT_EQ(s.message().find("\"x\""), std::string::npos) << s.message();
    }
    EXPECT_EQ(Content(), content);
  }
}

TEST_F(VaultTest, WiderModeIsNarrowedOnSave) {
  dir_.WriteFile("keychain", "{}");
  ASSERT_EQ(::chmod(Path().c_str(), 0644), 0);
  ASSERT_TRUE(Vault()->SetSecret(kCtx, "a", "x").ok());
  EXPECT_EQ(ModeOf(Path()), 0600);
}

TEST_F(VaultTest, MissingFolderFailsWithTheLockError) {
  auto v = NewInsecureKeyVault({dir_.Path("missing/keychain")});
  auto s = v->SetSecret(kCtx, "a", "x");
  EXPECT_TRUE(base::Is(s, base::kNotFound)) << s.message();
  EXPECT_TRUE(s.message().starts_with("open(" + dir_.Path("missing/keychain.lock") + ")"));
}

// A save that fails before the rename, here because the disk is "full" (a file-size limit in a
// child process), leaves the previous vault complete and readable.
TEST_F(VaultTest, InterruptedSaveLeavesThePreviousVault) {
  auto v = Vault();
  ASSERT_TRUE(v->SetSecret(kCtx, "agent_id", "id-1").ok());
  const std::string before = Content();

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto s = NewInsecureKeyVault({Path()})->SetSecret(kCtx, "private_key", std::string(4096, 'k'));
    const bool expected = s.message().starts_with("failed to write insecure secrets: write(");
    ::_exit(expected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's save did not fail as a write error";

  EXPECT_EQ(Content(), before);
  EXPECT_FALSE(fs::exists(Path() + ".tmp"));
  EXPECT_EQ(v->GetSecret(kCtx, "agent_id")->view(), "id-1");
}

// Writers in other processes, in other vault objects and in threads sharing one object: no
// update is lost.
TEST_F(VaultTest, ConcurrentWritersAllLand) {
  constexpr int kProcesses = 4;
  constexpr int kPerWriter = 15;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto v = NewInsecureKeyVault({Path()});
      bool ok = true;
      for (int i = 0; i < kPerWriter; ++i) {
        ok = ok && v->SetSecret(kCtx, fmt::format("proc{}-{}", p, i), "v").ok();
      }
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  auto shared = Vault();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      auto own = Vault();
      for (int i = 0; i < kPerWriter; ++i) {
        EXPECT_TRUE(shared->SetSecret(kCtx, fmt::format("shared{}-{}", t, i), "v").ok());
        EXPECT_TRUE(own->SetSecret(kCtx, fmt::format("own{}-{}", t, i), "v").ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto j = nlohmann::json::parse(Content(), nullptr, false);
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j.size(), static_cast<size_t>((kProcesses + 8) * kPerWriter));
}

}  // namespace
}  // namespace security::secrets
