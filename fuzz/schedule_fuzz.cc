// The schedule record: parsing, the timetable and next trigger of an accepted record, and the
// written form reading back as the same record. The hour and interval readers get the raw text.
#include <optional>
#include <string>

#include "fuzz/fuzz_check.h"
#include "pkg/base/time.h"
#include "pkg/controldb/jsonfields/schedule/schedule.h"

namespace schedule = controldb::jsonfields::schedule;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = FuzzText(data, size);
  (void)schedule::ParseHour(std::string(text));
  (void)schedule::ParseInterval(std::string(text));

  auto parsed = schedule::FromString(text);
  if (!parsed.ok()) return 0;
  const schedule::Schedule& s = *parsed;

  const std::string written = s.ToJSON();
  auto again = schedule::FromString(written);
  FUZZ_CHECK(again.ok(), written + ": " + again.status().message());
  FUZZ_CHECK(*again == s, written);

  (void)s.GetTimetable();
  for (const base::Time& from : {base::Time::Unix(1700000000, 5).WithOffset(-7 * 3600),
                                 base::Time::Unix(0), base::Time::Date(2024, 2, 29, 23, 59, 59)}) {
    auto next = s.GetNext(from, "agent-1");
    if (!next.ok()) continue;
    FUZZ_CHECK(!next->Before(from), written);
    FUZZ_CHECK(next->Sub(from) < std::chrono::hours(24 * 7), written);
  }
  return 0;
}
