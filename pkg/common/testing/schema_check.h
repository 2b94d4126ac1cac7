// Test helper: checks generated descriptors against a table of the fields callers rely on.
#ifndef ORVEL_PKG_COMMON_TESTING_SCHEMA_CHECK_H_
#define ORVEL_PKG_COMMON_TESTING_SCHEMA_CHECK_H_

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace common::testing {

enum class Card { kPlain, kOptional, kRepeated, kMap, kOneof };

struct FieldSpec {
  const char* message;  // full name, e.g. "controlrpc.SyncRequest"
  const char* field;
  int number;
  google::protobuf::FieldDescriptor::Type type;
  Card card = Card::kPlain;
  const char* type_name = "";  // full name of the message or enum type, when there is one
};

inline void CheckField(const FieldSpec& want) {
  SCOPED_TRACE(std::string(want.message) + "." + want.field);
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  const auto* msg = pool->FindMessageTypeByName(want.message);
  ASSERT_NE(msg, nullptr) << "message missing";
  const auto* f = msg->FindFieldByName(want.field);
  ASSERT_NE(f, nullptr) << "field missing";
  EXPECT_EQ(f->number(), want.number);
  EXPECT_EQ(f->type(), want.type) << f->type_name();
  switch (want.card) {
    case Card::kPlain:
      EXPECT_FALSE(f->is_repeated());
      EXPECT_EQ(f->real_containing_oneof(), nullptr);
      // Without `optional`, only message fields track presence.
      EXPECT_EQ(f->has_presence(), f->type() == google::protobuf::FieldDescriptor::TYPE_MESSAGE);
      EXPECT_FALSE(f->has_optional_keyword());
      break;
    case Card::kOptional:
      EXPECT_FALSE(f->is_repeated());
      EXPECT_TRUE(f->has_optional_keyword());
      EXPECT_TRUE(f->has_presence());
      break;
    case Card::kRepeated:
      EXPECT_TRUE(f->is_repeated());
      EXPECT_FALSE(f->is_map());
      break;
    case Card::kMap:
      EXPECT_TRUE(f->is_map());
      break;
    case Card::kOneof:
      EXPECT_NE(f->real_containing_oneof(), nullptr);
      break;
  }
  if (f->message_type() != nullptr && !f->is_map()) {
    EXPECT_EQ(f->message_type()->full_name(), want.type_name);
  }
  if (f->enum_type() != nullptr) {
    EXPECT_EQ(f->enum_type()->full_name(), want.type_name);
  }
}

// Checks that `full_name` declares exactly the given values, in that order.
inline void CheckEnum(const std::string& full_name,
                      const std::vector<std::pair<std::string, int>>& values) {
  SCOPED_TRACE(full_name);
  const auto* e = google::protobuf::DescriptorPool::generated_pool()->FindEnumTypeByName(full_name);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->value_count(), static_cast<int>(values.size()));
  for (int i = 0; i < e->value_count(); ++i) {
    EXPECT_EQ(e->value(i)->name(), values[i].first);
    EXPECT_EQ(e->value(i)->number(), values[i].second);
  }
}

// Checks a service's methods: names in order, request and reply types, and that all are unary.
struct MethodSpec {
  const char* name;
  const char* request;
  const char* reply;
};

inline void CheckUnaryService(const std::string& full_name,
                              const std::vector<MethodSpec>& methods) {
  SCOPED_TRACE(full_name);
  const auto* s = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(full_name);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->method_count(), static_cast<int>(methods.size()));
  for (int i = 0; i < s->method_count(); ++i) {
    const auto* m = s->method(i);
    EXPECT_EQ(m->name(), methods[i].name);
    EXPECT_EQ(m->input_type()->full_name(), methods[i].request) << m->name();
    EXPECT_EQ(m->output_type()->full_name(), methods[i].reply) << m->name();
    EXPECT_FALSE(m->client_streaming()) << m->name();
    EXPECT_FALSE(m->server_streaming()) << m->name();
  }
}

}  // namespace common::testing

#endif  // ORVEL_PKG_COMMON_TESTING_SCHEMA_CHECK_H_
