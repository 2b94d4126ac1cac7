#include "pkg/agent/run_request.h"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/agent/flag_set.h"

namespace agent {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class StringWriter final : public base::Writer {
 public:
  base::Status Write(std::string_view data) override {
    text.append(data);
    return base::OkStatus();
  }
  std::string text;
};

TEST(AgentRunRequestTest, FlagsFollowTheWordsBeforeThem) {
  struct Case {
    std::vector<std::string> args;
    AgentRunRequest want;
  };
  const Case cases[] = {
      {{"agent"}, {}},
      // Stray words before the first flag are passed over.
      {{"agent", "daemon", "stray", "-reg-token", "t1"}, {.RegistrationToken = "t1"}},
      {{"agent", "terminal", "", "-clean-up"}, {.CleanUp = true}},
      // Parsing stops at the first word after the flags began, and after "--".
      {{"agent", "terminal", "-clean-up", "stray", "-init"}, {.CleanUp = true}},
      {{"agent", "daemon", "-init", "--", "-clean-up"}, {.Init = true}},
      // Values after "=" or in the next argument, even one starting with '-'; two dashes work
      // too; the last of a repeated flag wins; a switch takes an explicit boolean.
      {{"agent", "daemon", "--reg-service=h:1", "-encryption-key", "-k",
        "-seed-path=", "-seed-path", "/s.ini", "-init=false", "-clean-up=T"},
       {.RegistrationHost = "h:1", .EncryptionKey = "-k", .SeedFile = "/s.ini", .CleanUp = true}},
  };
  for (const Case& c : cases) {
    StringWriter out;
    auto req = ParseAgentRunRequest(c.args, out);
    ASSERT_TRUE(req.ok()) << testing::PrintToString(c.args) << ": " << req.status().message();
    EXPECT_EQ(*req, c.want) << testing::PrintToString(c.args);
    EXPECT_EQ(out.text, "");
  }
}

// Every failure writes its error and the usage listing, headed by the program and the mode.
TEST(AgentRunRequestTest, BadFlagsFailWithTheUsageListing) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"/bin/agent", "terminal", "-bogus"}, "flag provided but not defined: -bogus"},
      {{"/bin/agent", "terminal", "-reg-token"}, "flag needs an argument: -reg-token"},
      {{"/bin/agent", "terminal", "-init=maybe"},
       "invalid boolean value \"maybe\" for -init: parse error"},
      {{"/bin/agent", "terminal", "---init"}, "bad flag syntax: ---init"},
      {{"/bin/agent", "terminal", "-help"}, "flag: help requested"},
  };
  for (const Case& c : cases) {
    StringWriter out;
    auto req = ParseAgentRunRequest(c.args, out);
    EXPECT_EQ(req.status().message(), c.error);
    EXPECT_THAT(out.text, HasSubstr("Usage of /bin/agent terminal:\n  -reg-token string\n    \t"
                                    "Registration token that will be applied during agent "
                                    "registration\n"));
    EXPECT_THAT(out.text, HasSubstr("  -init\n    \tExit from the binary as soon as "
                                    "initialization is completed\n"));
    if (c.error != "flag: help requested") {
      EXPECT_THAT(out.text, StartsWith(c.error + "\n"));
    }
  }
}

// The secret values are blanked where the parsing reads them, and nowhere else; the flags still
// parse from a copy taken before, and the usage listing says so.
TEST(AgentRunRequestTest, SecretValuesAreBlankedInTheArgumentMemory) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;  // the arguments afterwards, NUL bytes written as '#'
  };
  const Case cases[] = {
      {{"agent", "daemon", "-reg-token", "tok", "-encryption-key=key", "-init"},
       {"agent", "daemon", "-reg-token", "###", "-encryption-key=###", "-init"}},
      {{"agent", "terminal", "stray", "--encryption-key", "-k", "--reg-token=", "-reg-service=h"},
       {"agent", "terminal", "stray", "--encryption-key", "##", "--reg-token=", "-reg-service=h"}},
      // Words that the parsing does not read as values stay.
      {{"agent", "reg-token", "-init", "--", "-reg-token", "after"},
       {"agent", "reg-token", "-init", "--", "-reg-token", "after"}},
      {{"agent", "daemon", "-clean-up", "tok", "-reg-token", "t2"},
       {"agent", "daemon", "-clean-up", "tok", "-reg-token", "t2"}},
      // A repeated flag: both values are blanked; a failure later still leaves them blank.
      {{"agent", "daemon", "-reg-token=a", "-reg-token", "bb", "-bogus"},
       {"agent", "daemon", "-reg-token=#", "-reg-token", "##", "-bogus"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::vector<char>> memory;
    std::vector<char*> argv;
    for (const std::string& a : c.args) memory.emplace_back(a.c_str(), a.c_str() + a.size() + 1);
    for (auto& m : memory) argv.push_back(m.data());
    BlankSecretArguments(static_cast<int>(argv.size()), argv.data());
    for (size_t i = 0; i < memory.size(); ++i) {
      std::string got(memory[i].begin(), memory[i].end() - 1);
      std::replace(got.begin(), got.end(), '\0', '#');
      EXPECT_EQ(got, c.want[i]) << i;
      EXPECT_EQ(memory[i].back(), '\0');
    }
  }
  StringWriter out;
  EXPECT_FALSE(ParseAgentRunRequest({"agent", "daemon", "-h"}, out).ok());
  EXPECT_THAT(out.text,
              HasSubstr("  -encryption-key string\n    \tEncryption key that will be used "
                        "to encrypt data at rest\n    \t(the value is blanked in the "
                        "process list as soon as it is read)\n"));
}

}  // namespace
}  // namespace agent
