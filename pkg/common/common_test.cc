// Helpers shared by the schemas' client code that need no service: times and enum texts.
#include <gtest/gtest.h>

#include "pkg/common/common.pb.h"
#include "pkg/common/enums.h"
#include "pkg/common/timestamp.h"

namespace common {
namespace {

TEST(TimestampTest, GoConversions) {
  struct Case {
    base::Time time;
    int64_t seconds;
    int32_t nanos;
  };
  const Case kCases[] = {
      {base::Time(), -62135596800, 0},  // Go's zero time
      {base::Time::Unix(0), 0, 0},
      {base::Time::Unix(1700000000, 123456789), 1700000000, 123456789},
      {base::Time::Unix(-1, 500000000), -1, 500000000},  // half a second before the epoch
      {base::Time::Date(2024, 2, 29, 23, 59, 59, 1).WithOffset(3600), 1709251199, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.time.FormatRFC3339Nano());
    const auto ts = ToTimestamp(c.time);
    EXPECT_EQ(ts.seconds(), c.seconds);
    EXPECT_EQ(ts.nanos(), c.nanos);
    EXPECT_EQ(FromTimestamp(ts), c.time);
  }
  EXPECT_TRUE(FromTimestamp(ToTimestamp(base::Time())).IsZero());
  // An absent timestamp reads as the epoch, not as the zero time.
  EXPECT_EQ(FromTimestamp(google::protobuf::Timestamp()).Unix(), 0);
  EXPECT_FALSE(FromTimestamp(google::protobuf::Timestamp()).IsZero());
}

TEST(EnumTextTest, DeclaredNamesAndNumbers) {
  EXPECT_EQ(EnumText(CAP_CHANGES_AND_ERRORS), "CAP_CHANGES_AND_ERRORS");
  EXPECT_EQ(EnumText(static_cast<BackupCapability>(5)), "5");
  EXPECT_EQ(EnumText(static_cast<BackupCapability>(-3)), "-3");
}

}  // namespace
}  // namespace common
