// The JSON form in which the agent stores and hashes messages, against golden texts.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "pkg/common/protojson.h"
#include "pkg/common/rpcstatus.pb.h"
#include "pkg/controlrpc/control.pb.h"
#include "pkg/controlrpc/hashes.h"

namespace controlrpc {
namespace {

using google::protobuf::Message;

// Marshals a message for comparison. A failure is recorded without stopping the test, because
// ASSERT macros cannot be used in a function that returns a value; the empty string then avoids
// reading a failed result.
std::string Json(const Message& m) {
  auto r = common::MarshalJSON(m);
  EXPECT_TRUE(r.ok()) << r.status().message();
  return r.ok() ? *r : std::string();
}

// Takes a pointer rather than a reference because a null message is a valid input with a hash of
// its own.
std::string Hash(const Message* m) {
  auto r = common::MessageHash(m);
  EXPECT_TRUE(r.ok()) << r.status().message();
  return r.ok() ? *r : std::string();
}

// The interval field tracks presence, so unset, zero and 300 are three different contents with
// three different texts and hashes. Losing the presence of zero would make the second hash equal
// the first.
TEST(MessageJsonTest, ServerConfigPresenceAndHashes) {
  ServerConfig unset;
  ServerConfig zero;
  zero.set_sync_interval_seconds(0);
  ServerConfig five_min;
  five_min.set_sync_interval_seconds(300);

  EXPECT_EQ(Json(unset), "{}");
  EXPECT_EQ(Json(zero), R"({"sync_interval_seconds":0})");
  EXPECT_EQ(Json(five_min), R"({"sync_interval_seconds":300})");

  EXPECT_EQ(Hash(&unset), "99914b932bd37a50b983c5e7c90ae93b");  // MD5 of {}
  EXPECT_EQ(Hash(&zero), "b499c997c1d895523f3e81dac2cc71bb");
  EXPECT_EQ(Hash(&five_min), "3ea1bd022f486e03cec4c58841f579e4");
  EXPECT_EQ(Hash(nullptr), "37a6259cc0c1dae299a7866489dff0bd");  // MD5 of null
}

TEST(MessageJsonTest, GoldenTexts) {
  struct Case {
    const char* name;
    // Receives a fresh message of the prototype's type. The static_cast inside each function is
    // unchecked, so its target type must match the prototype given in the same entry.
    std::function<void(Message*)> fill;
    const Message* prototype;
    const char* json;
  };
  const Case kCases[] = {
      {"policy with a schedule and one inclusion",
       [](Message* m) {
         auto* p = static_cast<BackupPolicy*>(m);
         p->set_schedule(R"({"type":"daily","at":"<02:00> & after"})");
         p->add_inclusions("/home");
       },
       &BackupPolicy::default_instance(),
       R"({"schedule":"{\"type\":\"daily\",\"at\":\"\u003c02:00\u003e \u0026 after\"}",)"
       R"("inclusions":["/home"]})"},
      {"policy with every field",
       [](Message* m) {
         auto* p = static_cast<BackupPolicy*>(m);
         p->set_schedule("s");
         p->add_inclusions("/a");
         p->add_inclusions("/b");
         p->add_exclusions("/a/tmp");
         p->set_include_system_state(true);
         p->set_throttling("t");
         p->set_policy_asset_type("server");
         p->set_pause_while_metered(true);
       },
       &BackupPolicy::default_instance(),
       R"({"schedule":"s","inclusions":["/a","/b"],"exclusions":["/a/tmp"],)"
       R"("include_system_state":true,"throttling":"t","policy_asset_type":"server",)"
       R"("pause_while_metered":true})"},
      {"agent information",
       [](Message* m) {
         auto* a = static_cast<AgentInfo*>(m);
         a->set_hostname("host");
         a->set_agent_version("1.15.21");
         a->set_os_version("Debian GNU/Linux 12 (bookworm)");
         a->set_public_key("-----BEGIN RSA PUBLIC KEY-----\nMIIB\n-----END RSA PUBLIC KEY-----\n");
         // This false and the one for metered do not appear in the expected text: fields without
         // presence are left out when they hold their default value.
         a->set_has_customer_managed_key(false);
         a->set_address(R"([{"mac":"02:42:ac:11:00:02","ip":null}])");
         a->set_timezone("UTC (UTC +0:0)");
         a->set_volumes("[]");
         // The largest int64 is expected as a bare number with all its digits, whereas the
         // standard protobuf JSON mapping would put 64-bit integers in quotes.
         a->set_throttling_target(std::numeric_limits<int64_t>::max());
         a->set_metered(false);
         a->set_os_type("linux");
         a->set_os_arch("amd64");
         a->set_boot_type("BIOS");
       },
       &AgentInfo::default_instance(),
       R"j({"hostname":"host","agent_version":"1.15.21","os_version":"Debian GNU/Linux 12 (bookworm)",)j"
       R"("public_key":"-----BEGIN RSA PUBLIC KEY-----\nMIIB\n-----END RSA PUBLIC KEY-----\n",)"
       R"j("address":"[{\"mac\":\"02:42:ac:11:00:02\",\"ip\":null}]","timezone":"UTC (UTC +0:0)",)j"
       R"("volumes":"[]","throttling_target":9223372036854775807,"os_type":"linux",)"
       R"("os_arch":"amd64","boot_type":"BIOS"})"},
      {"escapes inside texts",
       [](Message* m) {
         static_cast<BackupPolicy*>(m)->add_exclusions(
             "tab\t cr\r bell\x01 sep\xe2\x80\xa8 bad\xff \xc3\xa9 \\ \"");
       },
       &BackupPolicy::default_instance(),
       R"({"exclusions":["tab\t cr\r bell\u0001 sep\u2028 bad\ufffd )"
       "\xc3\xa9"
       R"( \\ \""]})"},
      {"oneof member, undeclared enum value, zero time",
       [](Message* m) {
         auto* t = static_cast<Task*>(m);
         t->set_task_id("t1");
         // An enum is written as its number, so a value without a declared name survives: 7 stays
         // 7.
         t->set_type(static_cast<TaskType>(7));
         // Selecting a oneof member adds a level to the text: the oneof's name, then the member's
         // name, both in Go spelling, as in "Data":{"Restore":{...}}. With no member selected the
         // oneof is written as null rather than left out, as the next entry shows.
         t->mutable_restore()->set_backup_id("b");
         // Times are written as plain messages, not as date strings. The first has no nanos and
         // shows only its seconds; the second has no seconds and shows only nanos 5.
         t->mutable_restore()->mutable_first_backup_time()->set_seconds(-62135596800);
         t->mutable_restore()->mutable_last_backup_time()->set_nanos(5);
       },
       &Task::default_instance(),
       R"({"task_id":"t1","type":7,"Data":{"Restore":{"backup_id":"b",)"
       R"("first_backup_time":{"seconds":-62135596800},"last_backup_time":{"nanos":5}}}})"},
      {"oneof without a member", [](Message*) {}, &Task::default_instance(), R"({"Data":null})"},
      {"empty oneof member",
       [](Message* m) { static_cast<FinalizeTaskRequest*>(m)->mutable_restoretaskprogress(); },
       &FinalizeTaskRequest::default_instance(), R"({"Progress":{"RestoreTaskProgress":{}}})"},
      {"map keys sorted",
       [](Message* m) {
         // Protobuf maps have no defined iteration order, so a stable hash depends on sorting. The
         // keys go in as log_level, b, a< and must come out as a<, b, log_level, with the <
         // escaped in the key too.
         auto& c = *static_cast<ConfigTask*>(m)->mutable_configurations();
         c["log_level"] = "debug";
         c["b"] = "";
         c["a<"] = "1";
       },
       &ConfigTask::default_instance(),
       R"({"configurations":{"a\u003c":"1","b":"","log_level":"debug"}})"},
      {"present but empty messages and optional texts",
       [](Message* m) {
         auto* u = static_cast<UpdateBackupRequest*>(m);
         // Calling the mutable accessor is enough to make the submessage present, so it is written
         // as {}. The empty current_error is likewise kept because it was set explicitly.
         u->mutable_agent_time();
         u->set_current_error("");
       },
       &UpdateBackupRequest::default_instance(), R"({"agent_time":{},"current_error":""})"},
      {"sync reply with an empty policy",
       [](Message* m) { static_cast<SyncReply*>(m)->mutable_backup_policy(); },
       &SyncReply::default_instance(), R"({"backup_policy":{}})"},
      {"five sums present with zero, enum list",
       [](Message* m) {
         auto* f = static_cast<FinalizeBackupRequest*>(m);
         // These five fields track presence, so an explicit zero is written, unlike the plain
         // false values in the agent information entry.
         f->set_selection_size_bytes(0);
         f->set_actual_sent_size_bytes(0);
         f->set_file_count(0);
         f->set_error_count(0);
         f->set_duration_seconds(0);
         // List elements are never dropped for being default values: the first capability is 0 and
         // still appears in [0,5].
         f->add_capabilities(common::CAP_CHANGES_AND_ERRORS);
         f->add_capabilities(static_cast<common::BackupCapability>(5));
       },
       &FinalizeBackupRequest::default_instance(),
       R"({"selection_size_bytes":0,"actual_sent_size_bytes":0,"file_count":0,"error_count":0,)"
       R"("duration_seconds":0,"capabilities":[0,5]})"},
      {"bytes as base64",
       [](Message* m) {
         auto* s = static_cast<google::rpc::Status*>(m);
         s->set_code(1003);
         auto* any = s->add_details();
         any->set_type_url("type.googleapis.com/controlrpc.CurrentBackupDetail");
         // The bytes 0a 01 78 encode as CgF4 and the remaining ff as /w==, which shows the
         // standard alphabet with padding. The detail keeps its type_url and value fields and is
         // not expanded into the message it names.
         any->set_value(std::string("\x0a\x01x\xff", 4));
       },
       &google::rpc::Status::default_instance(),
       R"({"code":1003,"details":[{"type_url":"type.googleapis.com/controlrpc.CurrentBackupDetail",)"
       R"("value":"CgF4/w=="}]})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // New makes an empty, mutable message of the prototype's own type, which lets one loop serve
    // all the message types.
    std::unique_ptr<Message> m(c.prototype->New());
    c.fill(m.get());
    EXPECT_EQ(Json(*m), c.json);
  }
}

TEST(MessageJsonTest, SyncHashesOfStoredTexts) {
  // Nothing stored: the policy hashes as null, the server settings as {}.
  EXPECT_EQ(*BackupPolicyHash(std::nullopt), "37a6259cc0c1dae299a7866489dff0bd");
  // The two functions differ when nothing is stored: this is the hash of an empty ServerConfig,
  // while the missing policy above hashes as null and not as an empty BackupPolicy.
  EXPECT_EQ(*ServerConfigHash(std::nullopt), "99914b932bd37a50b983c5e7c90ae93b");

  // Stored texts are read and written again: keys the message does not know do not count, and
  // a present zero stays present.
  EXPECT_EQ(*ServerConfigHash(R"({"sync_interval_seconds":0,"extra":true})"),
            "b499c997c1d895523f3e81dac2cc71bb");
  BackupPolicy policy;
  policy.set_schedule("s");
  // The stored text holds an unknown key, yet its hash equals that of a message built with the
  // schedule alone.
  EXPECT_EQ(*BackupPolicyHash(R"({"schedule":"s","retired_key":[1]})"), Hash(&policy));

  auto bad = BackupPolicyHash("{not json");
  ASSERT_FALSE(bad.ok());
  // The prefix tells a reader of the error which stored value was bad, as the parser's own message
  // cannot.
  EXPECT_NE(bad.status().message().find("stored backup policy - "), std::string::npos);
}

TEST(MessageJsonTest, HashFollowsContent) {
  BackupPolicy a;
  a.set_schedule("s");
  a.add_exclusions("/tmp");
  // A separate copy with equal content must hash the same; one more exclusion must then change the
  // hash.
  BackupPolicy b = a;
  EXPECT_EQ(Hash(&a), Hash(&b));
  b.add_exclusions("/var/tmp");
  EXPECT_NE(Hash(&a), Hash(&b));

  AgentInfo info;
  info.set_timezone("CET (UTC +1:0)");
  const std::string before = *AgentInfoHash(info);
  // Only the time zone differs, so even a change of daylight saving time gives the agent
  // information a new hash.
  info.set_timezone("CEST (UTC +2:0)");
  EXPECT_NE(*AgentInfoHash(info), before);
}

TEST(MessageJsonTest, ReadBackRoundTrips) {
  BackupPolicy policy;
  policy.set_schedule(R"({"at":"<02:00>"})");
  policy.add_inclusions("/home");
  policy.add_exclusions("caf\xc3\xa9 \xe2\x80\xa9");
  policy.set_pause_while_metered(true);
  AgentInfo info;
  info.set_hostname("h");
  // The int64 limits, here and in the negative interval below, need exact integer parsing: a
  // double holds consecutive integers only up to 2^53 and would round them.
  info.set_throttling_target(std::numeric_limits<int64_t>::max());
  ServerConfig zero;
  zero.set_sync_interval_seconds(0);
  ServerConfig negative;
  negative.set_sync_interval_seconds(std::numeric_limits<int64_t>::min());

  // The default instance covers the empty text {}, and the zero interval covers a present field
  // holding its default value.
  for (const Message* m : std::initializer_list<const Message*>{
           &policy, &info, &zero, &negative, &ServerConfig::default_instance()}) {
    SCOPED_TRACE(m->ShortDebugString());
    const std::string text = Json(*m);
    std::unique_ptr<Message> back(m->New());
    ASSERT_TRUE(common::UnmarshalJSON(text, back.get()).ok());
    // Equals treats a field set to zero as different from an unset one, so this also checks that
    // presence survives. The comparison of texts after it ensures that storing a value again
    // leaves its hash unchanged.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*m, *back));
    EXPECT_EQ(Json(*back), text);
  }
}

TEST(MessageJsonTest, ReadBackAsGoDoes) {
  // Unknown keys do not count, keys match ignoring case, null clears an optional field.
  BackupPolicy p;
  ASSERT_TRUE(
      common::UnmarshalJSON(
          R"({"Schedule":"s","future_field":{"x":[1,2]},"inclusions":["/a"],"paused":1})", &p)
          .ok());
  EXPECT_EQ(p.schedule(), "s");
  ASSERT_EQ(p.inclusions_size(), 1);
  // Writing the message back uses the field's own key, schedule, and not the spelling Schedule
  // that was read; the unknown keys are gone.
  EXPECT_EQ(Json(p), R"({"schedule":"s","inclusions":["/a"]})");

  ServerConfig c;
  // Set beforehand so that a null that was merely ignored would leave 5 behind and fail the check.
  c.set_sync_interval_seconds(5);
  ASSERT_TRUE(common::UnmarshalJSON(R"({"sync_interval_seconds":null})", &c).ok());
  EXPECT_FALSE(c.has_sync_interval_seconds());
  // A bare null is accepted in place of an object, whereas an array or a string at the top level
  // is an error.
  ASSERT_TRUE(common::UnmarshalJSON("null", &c).ok());

  // Escapes read back to the characters they stand for.
  BackupPolicy e;
  ASSERT_TRUE(common::UnmarshalJSON(R"({"schedule":"\u003cx\u003e \u0026 \u2028"})", &e).ok());
  EXPECT_EQ(e.schedule(), "<x> & \xe2\x80\xa8");
}

TEST(MessageJsonTest, BadTextsFailClearly) {
  struct Case {
    const char* text;
    const char* error_part;
  };
  // Each text breaks one rule: incomplete JSON, a top level that is not an object, a quoted
  // number, a fraction, an integer one above the int64 maximum of 9223372036854775807, and a
  // boolean.
  const Case kCases[] = {
      {"{", "invalid JSON"},
      {"[]", "cannot unmarshal array"},
      {"\"x\"", "cannot unmarshal string"},
      {R"({"sync_interval_seconds":"300"})", "ServerConfig.sync_interval_seconds"},
      {R"({"sync_interval_seconds":1.5})", "cannot unmarshal number"},
      {R"({"sync_interval_seconds":9223372036854775808})", "cannot unmarshal number"},
      {R"({"sync_interval_seconds":true})", "cannot unmarshal bool"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    ServerConfig m;
    // A value set in advance reveals whether a failed read has overwritten or cleared the field.
    m.set_sync_interval_seconds(42);
    base::Status s = common::UnmarshalJSON(c.text, &m);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(base::Is(s, base::kInvalidArgument));
    EXPECT_NE(s.message().find(c.error_part), std::string::npos) << s.message();
    EXPECT_EQ(m.sync_interval_seconds(), 42);  // untouched
  }

  // A field of the wrong type fails the read; the fields around it are still filled.
  BackupPolicy p;
  // Reading continues past a mismatch, so a failed status does not mean an untouched message.
  // Schedule rejects the number 5, the list keeps "/a" and drops 7, and throttling is still filled
  // although it follows both errors.
  base::Status s =
      common::UnmarshalJSON(R"({"schedule":5,"inclusions":["/a",7],"throttling":"t"})", &p);
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message().find("BackupPolicy.schedule"), std::string::npos) << s.message();
  EXPECT_EQ(p.throttling(), "t");
  EXPECT_EQ(p.inclusions_size(), 1);
}

// A stored text nested past the kit's bound is refused before it is parsed, also where the deep
// value sits in a field of the wrong type, whose error names the value's kind; at the bound it is
// read as usual.
TEST(MessageJsonTest, DeeplyNestedTextsAreRefused) {
  // Gives n arrays nested in each other, so arrays(2) is [[]]. The enclosing object counts as a
  // level too: with arrays(511) the depth is exactly 512 and the text is read, with arrays(512) it
  // is 513 and refused. The inclusions list adds one more level, hence 510 there.
  const auto arrays = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  struct Case {
    std::string text;
    const char* error;  // empty: the text is read
  } cases[] = {
      {R"({"schedule":"s","unknown":)" + arrays(511) + "}", ""},
      {R"({"schedule":)" + arrays(511) + "}", "cannot unmarshal array into Go struct field"},
      {R"({"inclusions":[)" + arrays(510) + "]}", "cannot unmarshal array into Go struct field"},
      {R"({"schedule":"s","unknown":)" + arrays(512) + "}",
       "json: invalid JSON text for controlrpc.BackupPolicy: JSON nested deeper than 512 levels"},
      {R"({"schedule":)" + arrays(100000) + "}", "JSON nested deeper than 512 levels"},
      {R"({"inclusions":[)" + arrays(100000) + "]}", "JSON nested deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    // Only the start of the text labels a failure, because the longest cases run to over 200,000
    // characters.
    SCOPED_TRACE(c.text.substr(0, 40));
    BackupPolicy p;
    const base::Status s = common::UnmarshalJSON(c.text, &p);
    // An empty expected error marks the case at the bound that must succeed, where the deep value
    // sits under an unknown key and schedule is still filled.
    if (*c.error == '\0') {
      EXPECT_TRUE(s.ok()) << s.message();
      EXPECT_EQ(p.schedule(), "s");
      continue;
    }
    EXPECT_TRUE(base::Is(s, base::kInvalidArgument));
    EXPECT_NE(s.message().find(c.error), std::string::npos) << s.message();
  }
}

TEST(MessageJsonTest, GoNames) {
  // The first two names produce the oneof keys seen in the golden texts. An underscore before a
  // lowercase letter is dropped and the letter capitalised, a leading underscore becomes X, so _x
  // gives XX, and a lowercase letter after a digit is capitalised, so a1b gives A1B.
  const std::pair<const char*, const char*> kNames[] = {
      {"data", "Data"},
      {"restoreTaskProgress", "RestoreTaskProgress"},
      {"backup_policy_hash", "BackupPolicyHash"},
      {"content_type", "ContentType"},
      {"_x", "XX"},
      {"a1b", "A1B"},
      {"v2_x", "V2X"},
  };
  for (const auto& [in, out] : kNames) EXPECT_EQ(common::GoCamelCase(in), out) << in;
}

}  // namespace
}  // namespace controlrpc
