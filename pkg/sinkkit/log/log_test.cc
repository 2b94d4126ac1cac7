/*
 * Checks the logger's exact text output by sending records to a writer that keeps them in memory.
 * The fixture replaces the process-wide destination, level and hook before a test and sets plain
 * defaults afterwards, so tests cannot share a process in parallel. A test logs through the global
 * functions or a handle, drains the captured lines with Take and compares them. The time field
 * depends on the clock, so it is cut off for exact comparisons and matched by pattern where whole
 * lines are checked.
 */
#include "pkg/sinkkit/log/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace sinkkit::log {
namespace {

using namespace std::chrono_literals;

// Stores one element per Write call, so the element count equals the record count only while the
// handler passes a whole record in a single call. It has its own mutex because Take runs outside
// the handler's lock.
class CaptureWriter : public base::Writer {
 public:
  base::Status Write(std::string_view data) override {
    std::lock_guard lock(mu);
    lines.emplace_back(data);
    return base::Status();
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    // Empties the list under the lock, so the next Take returns only newer records; the table loop
    // relies on this to see one line per case.
    return std::exchange(lines, {});
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// Everything after the time field.
std::string AfterTime(const std::string& line) { return line.substr(line.find(' ') + 1); }

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writer_ = std::make_shared<CaptureWriter>();
    SetLogWriter(writer_);
    // The lowest named level lets every logging function through; tests of filtering raise it
    // themselves.
    SetLogLevel(LevelTrace);
    SetHook(nullptr);
  }
  void TearDown() override {
    // Hooks installed by the tests capture locals of the test body by reference, and those are
    // gone by now, so no later record may reach them.
    SetHook(nullptr);
    SetLogLevel(LevelInfo);
    SetLogWriter(std::make_shared<base::FdWriter>(1));
  }
  std::shared_ptr<CaptureWriter> writer_;
};

TEST_F(LogTest, RecordsToExactLines) {
  struct Case {
    // Held as a callable because the logging functions are templates over their argument types,
    // which differ from case to case.
    std::function<void()> log;
    std::string want;  // without the time field
  };
  // A stray value uses up one argument only: after 42 is marked, pairing resumes and k=v is still
  // a pair. The time case expects truncation, so 120999999 ns is written as .120, not .121.
  const std::vector<Case> cases = {
      {[] { Debug("Opening sqlite database", "path", "/data/config.sqlite"); },
       "level=DEBUG msg=\"Opening sqlite database\" path=/data/config.sqlite\n"},
      {[] { Info(""); }, "level=INFO msg=\"\"\n"},
      {[] { Info("plain"); }, "level=INFO msg=plain\n"},
      {[] { Warn("odd", "key", 1, "lonely"); }, "level=WARN msg=odd key=1 !BADKEY=lonely\n"},
      {[] { Error("nonkey", 42, "k", "v"); }, "level=ERROR msg=nonkey !BADKEY=42 k=v\n"},
      {[] { Info("m", "a", "x=y", "b", "q\"t", "c", "back\\slash", "d", "tab\there"); },
       "level=INFO msg=m a=\"x=y\" b=\"q\\\"t\" c=back\\slash d=\"tab\\there\"\n"},
      {[] {
         // The literals are split because a hex escape takes in every hex digit that follows;
         // joined, "\xff" and "b" would read as one oversized escape.
         Info("m", "bad",
              std::string("a\xff"
                          "b"),
              "ctl", std::string("\x01"), "nb",
              "a\xC2\xA0"
              "b");
       },
       "level=INFO msg=m bad=\"a\\xffb\" ctl=\"\\x01\" nb=\"a\\u00a0b\"\n"},
      {[] {
         // Printable non-ASCII letters stay unquoted, unlike the no-break space in the case above.
         // The split before "e" is again needed because it is a hex digit.
         Info("m", "u",
              "gr\xC3\xBC\xC3\x9F"
              "e");
       },
       "level=INFO msg=m u=gr\xC3\xBC\xC3\x9F"
       "e\n"},
      {[] { Info("m", "i", -5, "u", uint64_t{18446744073709551615u}, "b", true, "f", 1.5); },
       "level=INFO msg=m i=-5 u=18446744073709551615 b=true f=1.5\n"},
      {[] { Info("m", "f1", 1e6, "f2", 123456.0, "f3", 0.0001, "f4", 0.00001, "f5", 1.0 / 3); },
       "level=INFO msg=m f1=1e+06 f2=123456 f3=0.0001 f4=1e-05 f5=0.3333333333333333\n"},
      {[] { Info("m", "d1", 1500ms, "d2", 2min, "d3", 300ms); },
       "level=INFO msg=m d1=1.5s d2=2m0s d3=300ms\n"},
      {[] { Info("m", "t", base::Time::Unix(1714745229, 120999999).UTC()); },
       "level=INFO msg=m t=2024-05-03T14:07:09.120Z\n"},
      {[] { Info("m", "bytes", Bytes{"ab"}); }, "level=INFO msg=m bytes=\"ab\"\n"},
      {[] { Info("m", "error", base::Wrap(base::Status::Error("disk full"), "write")); },
       "level=INFO msg=m error=\"write - disk full\"\n"},
      {[] { Info("m", "error", base::Status()); }, "level=INFO msg=m error=<nil>\n"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    cases[i].log();
    auto lines = writer_->Take();
    ASSERT_EQ(lines.size(), 1u) << "case " << i;
    EXPECT_EQ(AfterTime(lines[0]), cases[i].want) << "case " << i;
  }
}

TEST_F(LogTest, LevelNamesByRange) {
  // The values sit on both sides of each boundary: 7 is still WARN while 8 is ERROR, and -4 is
  // DEBUG while -5 is TRACE.
  for (auto [level, name] : std::vector<std::pair<int, std::string>>{{12, "ERROR"},
                                                                     {8, "ERROR"},
                                                                     {7, "WARN"},
                                                                     {5, "WARN"},
                                                                     {4, "WARN"},
                                                                     {3, "INFO"},
                                                                     {0, "INFO"},
                                                                     {-1, "DEBUG"},
                                                                     {-4, "DEBUG"},
                                                                     {-5, "TRACE"},
                                                                     {-20, "TRACE"}}) {
    EXPECT_EQ(String(Level{level}), name) << level;
  }
}

TEST_F(LogTest, ParseLogLevel) {
  EXPECT_EQ(*ParseLogLevel("warn"), LevelWarning);
  EXPECT_EQ(*ParseLogLevel("Trace"), LevelTrace);
  EXPECT_EQ(*ParseLogLevel("ERROR"), LevelError);
  // Only the short name WARN is accepted. Input is upper-cased but not trimmed, hence the two
  // blanks in the next message.
  EXPECT_EQ(ParseLogLevel("Warning").status().message(), "unknown log level: WARNING");
  EXPECT_EQ(ParseLogLevel(" info").status().message(), "unknown log level:  INFO");
}

TEST_F(LogTest, TimeFieldIsLocalRfc3339WithMilliseconds) {
  const char* old_tz = getenv("TZ");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  const std::string saved = old_tz ? old_tz : "";
  // POSIX zone strings count offsets west of UTC as positive, so -2 means +02:00.
  setenv("TZ", "XST-2", 1);  // a fixed zone two hours east of UTC
  tzset();
  Info("x");
  Info("y", "t", base::Time::Unix(0).Local());
  // The zone is restored before the assertions, because a failing ASSERT returns at once and would
  // leave it changed for later tests.
  if (old_tz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  auto lines = writer_->Take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(
      lines[0],
      std::regex(R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\+02:00 level=INFO msg=x\n)")))
      << lines[0];
  EXPECT_EQ(AfterTime(lines[1]), "level=INFO msg=y t=1970-01-01T02:00:00.000+02:00\n");
}

TEST_F(LogTest, HookSeesWarningsAndErrorsBeforeTheFilter) {
  std::vector<std::string> seen;
  SetHook([&](std::string_view msg, const Args& args) {
    // Records the raw argument count, so "written/3" shows that the hook gets the lone "x" as
    // given, without an added !BADKEY.
    seen.push_back(std::string(msg) + "/" + std::to_string(args.size()));
  });
  SetLogLevel(LevelError);
  Warn("filtered", "k", "v");
  Error("written", "k", "v", "x");
  Info("no hook");
  Debug("no hook either");
  EXPECT_EQ(seen, (std::vector<std::string>{"filtered/2", "written/3"}));
  auto lines = writer_->Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(AfterTime(lines[0]), "level=ERROR msg=written k=v !BADKEY=x\n");
}

TEST_F(LogTest, HookThatLogsDoesNotRecurse) {
  int calls = 0;
  SetHook([&](std::string_view, const Args&) {
    ++calls;
    Error("from the hook");
  });
  Error("outer");
  EXPECT_EQ(calls, 1);
  // The nested Error skips the hook but is still written, giving two lines for one hook call.
  EXPECT_EQ(writer_->Take().size(), 2u);
}

TEST_F(LogTest, LevelChangeAppliesToHandlesAlreadyHandedOut) {
  // Made while the level is still Trace, so dropping the Info record below proves that the handle
  // reads the shared level at write time.
  auto handle = GetLogger()->With({"component", "tree"});
  SetLogLevel(LevelWarning);
  handle->Write(LevelInfo, "dropped", {});
  handle->Write(LevelWarning, "kept", {"n", 1});
  auto lines = writer_->Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(AfterTime(lines[0]), "level=WARN msg=kept component=tree n=1\n");
}

TEST_F(LogTest, ConcurrentLinesNeverInterleave) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Info("line", "t", t, "i", i);
    });
  }
  for (auto& th : threads) th.join();
  auto lines = writer_->Take();
  // 8 threads times 200 records gives 1600; fewer would mean lost records, and mixed text would
  // fail the full-line pattern below.
  ASSERT_EQ(lines.size(), 1600u);
  for (const auto& l : lines) {
    ASSERT_TRUE(std::regex_match(l, std::regex(R"(time=\S+ level=INFO msg=line t=\d+ i=\d+\n)")))
        << l;
  }
}

}  // namespace
}  // namespace sinkkit::log
