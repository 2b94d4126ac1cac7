#include "pkg/agent/run_request.h"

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

}  // namespace
}  // namespace agent
