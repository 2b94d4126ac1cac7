// The throttling record: parsing, the limit of an accepted record at a few moments (its speed or
// no limit), and the written form reading back as the same record.
#include <string>

#include "fuzz/fuzz_check.h"
#include "pkg/base/time.h"
#include "pkg/controldb/jsonfields/throttling/throttling.h"

namespace throttling = controldb::jsonfields::throttling;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = throttling::FromString(FuzzText(data, size));
  if (!parsed.ok()) return 0;
  const throttling::Throttling& t = *parsed;

  const std::string written = t.ToJSON();
  auto again = throttling::FromString(written);
  FUZZ_CHECK(again.ok(), written + ": " + again.status().message());
  FUZZ_CHECK(*again == t, written);

  for (const base::Time& now : {base::Time::Date(2024, 3, 4, 9), base::Time::Date(2024, 3, 9, 23),
                                base::Time::Unix(0).WithOffset(14 * 3600)}) {
    auto limit = t.GetThrottle(now);
    if (!limit.ok()) continue;
    FUZZ_CHECK(*limit == throttling::Unlimited || (t.Speed && *limit == *t.Speed), written);
  }
  return 0;
}
