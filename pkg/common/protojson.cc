/*
 * Turns protobuf messages into Go-style JSON text and back, driven by descriptors and reflection
 * instead of per-message code. On the way out, WriteObject walks the fields in declaration order
 * and WriteValue calls it again for nested messages, all into one Writer; MarshalJSON and
 * MessageHash are thin wrappers around that walk. On the way in, UnmarshalJSON checks nesting,
 * parses the text into a tree and hands it to a Reader, which looks up each key and fills the
 * message in place. Both directions keep the first conversion error and carry on past it. The
 * omission, naming and ordering rules decide the bytes, so changing one also changes the hashes.
 */
#include "pkg/common/protojson.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>
#include <vector>

#include "pkg/sinkkit/gojson_kind.h"
#include "pkg/sinkkit/hash.h"
#include "pkg/sinkkit/json_depth.h"

namespace common {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::OneofDescriptor;
using google::protobuf::Reflection;
using sinkkit::gojson::Writer;
using Json = nlohmann::ordered_json;

// ASCII tests by range, so the process locale cannot alter the names GoCamelCase builds.
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// ---------------------------------------------------------------------------------------------
// Writing

// Writes element `index` of a repeated field, or the singular value when index < 0.
void WriteValue(Writer& w, const Message& msg, const FieldDescriptor* f, int index,
                base::Status& err);

// Declared ahead because WriteValue and WriteObject call each other for nested messages.
base::Status WriteObject(Writer& w, const Message& msg);

// Decides whether a field without presence is left out. Fields with presence are judged by
// HasField in WriteObject instead, so an optional int32 set to 0 is still written.
bool IsZero(const Message& msg, const FieldDescriptor* f) {
  const Reflection* r = msg.GetReflection();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return r->GetInt32(msg, f) == 0;
    case FieldDescriptor::CPPTYPE_INT64:
      return r->GetInt64(msg, f) == 0;
    case FieldDescriptor::CPPTYPE_UINT32:
      return r->GetUInt32(msg, f) == 0;
    case FieldDescriptor::CPPTYPE_UINT64:
      return r->GetUInt64(msg, f) == 0;
    // Comparing with == makes -0.0 count as zero, so it is left out. NaN equals nothing, so it is
    // passed on to the writer.
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return r->GetDouble(msg, f) == 0;
    case FieldDescriptor::CPPTYPE_FLOAT:
      return r->GetFloat(msg, f) == 0;
    case FieldDescriptor::CPPTYPE_BOOL:
      return !r->GetBool(msg, f);
    case FieldDescriptor::CPPTYPE_ENUM:
      return r->GetEnumValue(msg, f) == 0;
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      return r->GetStringReference(msg, f, &scratch).empty();
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return !r->HasField(msg, f);
  }
  return false;
}

// A negative index selects the singular getter. The distinction matters because protobuf
// reflection aborts when a singular getter is used on a repeated field or the reverse.
void WriteValue(Writer& w, const Message& msg, const FieldDescriptor* f, int index,
                base::Status& err) {
  const Reflection* r = msg.GetReflection();
  const bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      w.Int(rep ? r->GetRepeatedInt32(msg, f, index) : r->GetInt32(msg, f));
      return;
    case FieldDescriptor::CPPTYPE_INT64:
      w.Int(rep ? r->GetRepeatedInt64(msg, f, index) : r->GetInt64(msg, f));
      return;
    case FieldDescriptor::CPPTYPE_UINT32:
      w.Uint(rep ? r->GetRepeatedUInt32(msg, f, index) : r->GetUInt32(msg, f));
      return;
    case FieldDescriptor::CPPTYPE_UINT64:
      w.Uint(rep ? r->GetRepeatedUInt64(msg, f, index) : r->GetUInt64(msg, f));
      return;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      w.Float(rep ? r->GetRepeatedDouble(msg, f, index) : r->GetDouble(msg, f));
      return;
    case FieldDescriptor::CPPTYPE_FLOAT:
      w.Float32(rep ? r->GetRepeatedFloat(msg, f, index) : r->GetFloat(msg, f));
      return;
    case FieldDescriptor::CPPTYPE_BOOL:
      w.Bool(rep ? r->GetRepeatedBool(msg, f, index) : r->GetBool(msg, f));
      return;
    case FieldDescriptor::CPPTYPE_ENUM:
      // Enums are plain integers to Go's encoder, declared or not.
      w.Int(rep ? r->GetRepeatedEnumValue(msg, f, index) : r->GetEnumValue(msg, f));
      return;
    case FieldDescriptor::CPPTYPE_STRING: {
      // The reflection call may return a reference to the stored string or to scratch, so scratch
      // has to live as long as v is used.
      std::string scratch;
      const std::string& v = rep ? r->GetRepeatedStringReference(msg, f, index, &scratch)
                                 : r->GetStringReference(msg, f, &scratch);
      // Strings and bytes share one cpp_type; only type() tells whether the content must be
      // written as base64.
      if (f->type() == FieldDescriptor::TYPE_BYTES) {
        w.Bytes(v);
      } else {
        w.String(v);
      }
      return;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      const Message& sub = rep ? r->GetRepeatedMessage(msg, f, index) : r->GetMessage(msg, f);
      base::Status s = WriteObject(w, sub);
      // An error from a nested message is recorded only if none came before it, so the caller gets
      // the earliest one in field order.
      if (err.ok()) err = s;
      return;
    }
  }
}

// A map field: an object whose keys are sorted by their text, as Go sorts map keys.
void WriteMap(Writer& w, const Message& msg, const FieldDescriptor* f, base::Status& err) {
  const Reflection* r = msg.GetReflection();
  const FieldDescriptor* key_field = f->message_type()->map_key();
  const FieldDescriptor* value_field = f->message_type()->map_value();
  // The pointers lead to entries owned by msg, which is not modified here, so they stay valid
  // until the values are written below. Only the key text is copied, for sorting.
  std::vector<std::pair<std::string, const Message*>> entries;
  const int n = r->FieldSize(msg, f);
  for (int i = 0; i < n; ++i) {
    const Message& entry = r->GetRepeatedMessage(msg, f, i);
    const Reflection* er = entry.GetReflection();
    std::string key;
    // Integer keys become decimal text before sorting, so the order is that of strings, not
    // numbers: keys 2 and 10 come out as "10", "2".
    switch (key_field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING:
        key = er->GetString(entry, key_field);
        break;
      case FieldDescriptor::CPPTYPE_INT32:
        key = std::to_string(er->GetInt32(entry, key_field));
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        key = std::to_string(er->GetInt64(entry, key_field));
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        key = std::to_string(er->GetUInt32(entry, key_field));
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        key = std::to_string(er->GetUInt64(entry, key_field));
        break;
      // Bool keys end up here. The field's key is already in the writer with no value after it, so
      // the output must be dropped once err is set.
      default:
        if (err.ok()) {
          err = base::Status::FromKind(
              base::kUnsupported,
              fmt::format("json: unsupported type: map with {} keys of field {}",
                          key_field->cpp_type_name(), f->full_name()));
        }
        return;
    }
    entries.emplace_back(std::move(key), &entry);
  }
  // The map holds each key once; entries that repeat a key on the wire are already merged.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  w.BeginObject();
  for (const auto& [key, entry] : entries) {
    w.Key(key);
    // Inside an entry the value is a singular field, hence -1. No zero test is made: a map from
    // "a" to 0 gives {"a":0}, since dropping the pair would lose the key.
    WriteValue(w, *entry, value_field, -1, err);
  }
  w.EndObject();
}

// Writes the oneof's key even when no member is set, unlike ordinary fields, which disappear when
// empty. With member restore set in oneof data, the output is "Data":{"Restore":...}.
void WriteOneof(Writer& w, const Message& msg, const OneofDescriptor* oneof, base::Status& err) {
  const Reflection* r = msg.GetReflection();
  w.Key(GoCamelCase(oneof->name()));
  const FieldDescriptor* set = r->GetOneofFieldDescriptor(msg, oneof);
  if (set == nullptr) {
    w.Null();
    return;
  }
  // The member's wrapper struct has no omitempty: its value is written even when zero.
  w.BeginObject();
  w.Key(GoCamelCase(set->name()));
  WriteValue(w, msg, set, -1, err);
  w.EndObject();
}

// Writes one message as an object and returns the first error found in it or below it. The braces
// are closed even after an error, and float failures are not in the returned status but in the
// writer's own.
base::Status WriteObject(Writer& w, const Message& msg) {
  const Descriptor* d = msg.GetDescriptor();
  const Reflection* r = msg.GetReflection();
  base::Status err;
  // Remembers the oneofs already written, so one with several members appears once, at the place
  // of its first member.
  std::set<const OneofDescriptor*> oneofs_done;
  w.BeginObject();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // The "real" variant skips the synthetic oneof that protobuf creates for a proto3 optional
    // field. Such a field therefore goes on to the presence test below and is written under its
    // own name.
    if (const OneofDescriptor* oneof = f->real_containing_oneof()) {
      if (oneofs_done.insert(oneof).second) WriteOneof(w, msg, oneof, err);
      continue;
    }
    // Must come before the is_repeated test: protobuf also reports a map as a repeated field of
    // entry messages, and it would be written as an array.
    if (f->is_map()) {
      if (r->FieldSize(msg, f) == 0) continue;
      w.Key(f->name());
      WriteMap(w, msg, f, err);
      continue;
    }
    if (f->is_repeated()) {
      const int n = r->FieldSize(msg, f);
      if (n == 0) continue;
      w.Key(f->name());
      w.BeginArray();
      // Elements are written without a zero test, so a list of 0 and 5 gives [0,5] and positions
      // are kept.
      for (int j = 0; j < n; ++j) WriteValue(w, msg, f, j, err);
      w.EndArray();
      continue;
    }
    // Fields with presence are pointers to Go: written whenever set. The others are written
    // unless they hold their zero value.
    if (f->has_presence() ? !r->HasField(msg, f) : IsZero(msg, f)) continue;
    w.Key(f->name());
    WriteValue(w, msg, f, -1, err);
  }
  w.EndObject();
  return err;
}

// ---------------------------------------------------------------------------------------------
// Reading

std::string GoTypeName(const FieldDescriptor* f) {
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return "int32";
    case FieldDescriptor::CPPTYPE_INT64:
      return "int64";
    case FieldDescriptor::CPPTYPE_UINT32:
      return "uint32";
    case FieldDescriptor::CPPTYPE_UINT64:
      return "uint64";
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return "float64";
    case FieldDescriptor::CPPTYPE_FLOAT:
      return "float32";
    case FieldDescriptor::CPPTYPE_BOOL:
      return "bool";
    case FieldDescriptor::CPPTYPE_ENUM:
      return f->enum_type()->full_name();
    case FieldDescriptor::CPPTYPE_STRING:
      return f->type() == FieldDescriptor::TYPE_BYTES ? "[]uint8" : "string";
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return f->message_type()->full_name();
  }
  return "?";
}

// Fills a message from a parsed JSON tree. ReadObject finds the field for each key and ReadField
// chooses by the field's shape, calling ReadObject again for nested messages. The static helpers
// report failure by returning false, and the calling method turns that into an error naming the
// field. One Reader serves one document, since err is not reset.
class Reader {
 public:
  // The first error met; reading goes on after it, as Go's decoder does.
  base::Status err;

  void ReadObject(const Json& obj, Message* msg) {
    const Descriptor* d = msg->GetDescriptor();
    // Keys are applied in the order the tree holds them. If "Name" and "name" both lead to the
    // same scalar field, the later one wins; for a message field, the second object is merged into
    // what the first one filled.
    for (const auto& [key, value] : obj.items()) {
      const FieldDescriptor* f = nullptr;
      const OneofDescriptor* oneof = nullptr;
      if (!Lookup(d, key, &f, &oneof)) continue;
      if (oneof != nullptr) {
        ReadOneof(value, msg, oneof, key);
      } else {
        ReadField(value, msg, f);
      }
    }
  }

 private:
  // Finds the Go struct field a key names: exact match first, then ignoring ASCII case.
  static bool Lookup(const Descriptor* d, const std::string& key, const FieldDescriptor** field,
                     const OneofDescriptor** oneof) {
    // Each pass covers the whole field list before the next begins, so an exact match on a later
    // field beats a match by case folding on an earlier one.
    for (int pass = 0; pass < 2; ++pass) {
      auto same = [&](const std::string& name) {
        if (pass == 0) return name == key;
        // The lengths must be compared first: std::equal takes its length from name alone and
        // would read past the end of a shorter key.
        return name.size() == key.size() &&
               std::equal(name.begin(), name.end(), key.begin(), [](char a, char b) {
                 // The cast is needed because tolower is undefined for negative char values, which
                 // bytes above 127 can be.
                 return std::tolower(static_cast<unsigned char>(a)) ==
                        std::tolower(static_cast<unsigned char>(b));
               });
      };
      for (int i = 0; i < d->field_count(); ++i) {
        const FieldDescriptor* f = d->field(i);
        if (const OneofDescriptor* o = f->real_containing_oneof()) {
          // A oneof is compared once, at its first member, and under its Go name.
          if (o->field(0) == f && same(GoCamelCase(o->name()))) {
            *oneof = o;
            return true;
          }
          // Members of a oneof are not reachable by their own names at this level, so a key that
          // spells a member's name matches nothing here and is ignored unless another field fits.
          continue;
        }
        if (same(f->name())) {
          *field = f;
          return true;
        }
      }
    }
    return false;
  }

  // Records a type mismatch unless an error is already held. The text contains the kind of the
  // JSON value, not the value itself.
  void Fail(const Json& v, const FieldDescriptor* f, std::string_view go_type) {
    if (!err.ok()) return;
    err = base::Status::FromKind(
        base::kInvalidArgument,
        fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}",
                    sinkkit::gojson::KindName(v), f->containing_type()->name(), f->name(),
                    go_type));
  }

  // Only null can be read into a oneof, and it clears the set member. The object WriteOneof
  // produces for a set member gives kInvalidArgument here, so a message with such a oneof does not
  // survive a round trip through this text form.
  void ReadOneof(const Json& v, Message* msg, const OneofDescriptor* oneof,
                 const std::string& key) {
    if (v.is_null()) {
      msg->GetReflection()->ClearOneof(msg, oneof);
      return;
    }
    // Go cannot decode into the oneof's interface type either.
    if (!err.ok()) return;
    // For oneof data in a message Foo the type in the text reads isFoo_Data.
    err = base::Status::FromKind(
        base::kInvalidArgument,
        fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}",
                    sinkkit::gojson::KindName(v), oneof->containing_type()->name(), key,
                    "is" + oneof->containing_type()->name() + "_" + GoCamelCase(oneof->name())));
  }

  // Tests the shapes in a fixed order: map, list, message, then scalar. Map has to come before
  // list because a map field also answers true to is_repeated.
  void ReadField(const Json& v, Message* msg, const FieldDescriptor* f) {
    const Reflection* r = msg->GetReflection();
    if (f->is_map()) {
      if (v.is_null()) {
        r->ClearField(msg, f);
      } else if (!v.is_object()) {
        Fail(v, f, "map");
      } else {
        ReadMap(v, msg, f);
      }
      return;
    }
    if (f->is_repeated()) {
      if (v.is_null()) {
        r->ClearField(msg, f);
        return;
      }
      if (!v.is_array()) {
        Fail(v, f, "[]" + GoTypeName(f));
        return;
      }
      // Clearing first makes the text's list replace the held one; [] thus empties the field.
      r->ClearField(msg, f);
      for (const auto& e : v) {
        if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
          Message* sub = r->AddMessage(msg, f);
          // A null element stays as an empty message, so the elements after it keep their
          // positions.
          if (e.is_object()) {
            ReadObject(e, sub);
          } else if (!e.is_null()) {
            Fail(e, f, GoTypeName(f));
          }
          continue;
        }
        Scalar s;
        if (e.is_null()) {
          s = Scalar{};  // the element keeps its zero value
        } else if (!ReadScalar(e, f, &s)) {
          Fail(e, f, GoTypeName(f));
          continue;
        }
        AddScalar(msg, f, s);
      }
      return;
    }
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (v.is_null()) {
        r->ClearField(msg, f);
      } else if (!v.is_object()) {
        Fail(v, f, GoTypeName(f));
      } else {
        // MutableMessage creates the message if it is unset and otherwise returns the held one. So
        // {} is enough to mark the field as set, and an object in the text is merged into existing
        // content instead of replacing it.
        ReadObject(v, r->MutableMessage(msg, f));
      }
      return;
    }
    if (v.is_null()) {
      // null clears a pointer (an optional field) and leaves any other value as it is.
      if (f->has_presence()) r->ClearField(msg, f);
      return;
    }
    Scalar s;
    if (!ReadScalar(v, f, &s)) {
      Fail(v, f, GoTypeName(f));
      return;
    }
    SetScalar(msg, f, s);
  }

  // Rebuilds the field from a merged copy. Held entries are copied out, the text's pairs are laid
  // over them by key, then the field is cleared and refilled. With a and b held and
  // {"b":..,"c":..} read, the result is a, b, c, with b taken from the text.
  void ReadMap(const Json& obj, Message* msg, const FieldDescriptor* f) {
    const Reflection* r = msg->GetReflection();
    const FieldDescriptor* key_field = f->message_type()->map_key();
    const FieldDescriptor* value_field = f->message_type()->map_value();
    // Refused as in WriteMap. Returning here leaves the held entries alone, and lets key_of below
    // treat its default case as uint64.
    if (key_field->cpp_type() == FieldDescriptor::CPPTYPE_BOOL) {
      Fail(obj, f, "map[bool]");
      return;
    }
    // Go merges into an existing map: keep the entries held, the text's values win.
    std::map<std::string, std::unique_ptr<Message>> entries;
    // std::map iterates by key text, so the order in which keys were first met is kept separately
    // for the refill.
    std::vector<std::string> order;
    // Gives held and newly read entries the same key spelling, the decimal form for integers, so
    // that equal keys meet in the entries map.
    auto key_of = [&](const Message& e) {
      const Reflection* er = e.GetReflection();
      switch (key_field->cpp_type()) {
        case FieldDescriptor::CPPTYPE_STRING:
          return er->GetString(e, key_field);
        case FieldDescriptor::CPPTYPE_INT32:
          return std::to_string(er->GetInt32(e, key_field));
        case FieldDescriptor::CPPTYPE_INT64:
          return std::to_string(er->GetInt64(e, key_field));
        case FieldDescriptor::CPPTYPE_UINT32:
          return std::to_string(er->GetUInt32(e, key_field));
        default:
          return std::to_string(er->GetUInt64(e, key_field));
      }
    };
    for (int i = 0; i < r->FieldSize(*msg, f); ++i) {
      const Message& e = r->GetRepeatedMessage(*msg, f, i);
      // A deep copy is needed because the ClearField below discards the originals before they are
      // added back.
      std::unique_ptr<Message> copy(e.New());
      copy->CopyFrom(e);
      std::string k = key_of(e);
      if (!entries.count(k)) order.push_back(k);
      entries[k] = std::move(copy);
    }
    for (const auto& [key, value] : obj.items()) {
      // The entry type is looked up in the generated factory, so the map must belong to a message
      // type compiled into the program.
      std::unique_ptr<Message> entry(google::protobuf::MessageFactory::generated_factory()
                                         ->GetPrototype(f->message_type())
                                         ->New());
      const Reflection* er = entry->GetReflection();
      Scalar k;
      if (key_field->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
        k.str = key;
      } else if (!ParseIntKey(key, key_field, &k)) {
        Fail(Json(key), f, "map key " + GoTypeName(key_field));
        continue;
      }
      SetScalar(entry.get(), key_field, k);
      // A message value is read into a fresh entry, so it replaces the held value for that key as
      // a whole instead of merging with it. A null value leaves the entry with the zero value:
      // {"a":null} stores a with 0 or an empty message.
      if (value_field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        if (value.is_object()) {
          ReadObject(value, er->MutableMessage(entry.get(), value_field));
        } else if (!value.is_null()) {
          Fail(value, f, GoTypeName(value_field));
          continue;
        }
      } else if (!value.is_null()) {
        Scalar s;
        if (!ReadScalar(value, value_field, &s)) {
          Fail(value, f, GoTypeName(value_field));
          continue;
        }
        SetScalar(entry.get(), value_field, s);
      }
      std::string ks = key_of(*entry);
      if (!entries.count(ks)) order.push_back(ks);
      // Overwriting an existing key leaves its place in order unchanged; only new keys were
      // appended above.
      entries[ks] = std::move(entry);
    }
    // The clear comes after the last read of the held entries and directly before the refill, so
    // each key is added back once.
    r->ClearField(msg, f);
    for (const auto& k : order) r->AddMessage(msg, f)->CopyFrom(*entries[k]);
  }

  // Carries one decoded value between ReadScalar and SetScalar or AddScalar. The field's cpp_type
  // decides which member counts: i for signed integers and enums, u for unsigned ones, d for float
  // and double, str for text and decoded bytes. A default Scalar is the zero value of each of
  // these types.
  struct Scalar {
    int64_t i = 0;
    uint64_t u = 0;
    double d = 0;
    bool b = false;
    std::string str;
  };

  // Reads an object key as a JSON number, then applies the range of the key field. "7" gives 7;
  // "1.5" parses as a float and is refused, as is "abc", which does not parse. The nesting check
  // comes first because a key is free text and may hold brackets.
  static bool ParseIntKey(const std::string& key, const FieldDescriptor* f, Scalar* out) {
    if (!sinkkit::gojson::CheckNesting(key).ok()) return false;
    Json v = Json::parse(key, nullptr, false);
    if (v.is_discarded() || !v.is_number_integer()) return false;
    return ReadScalar(v, f, out);
  }

  // The parser stores integers without a minus sign as unsigned, so those are compared with hi in
  // unsigned form; casting first could turn a huge value negative. For int32, 3000000000 exceeds
  // 2147483647 and is refused. Numbers written with a fraction or exponent are floats to the
  // parser and are refused too, even 1.0. hi must not be negative, nor lo positive, since the
  // unsigned branch does not test lo.
  static bool ReadInt(const Json& v, int64_t lo, int64_t hi, int64_t* out) {
    if (v.is_number_unsigned()) {
      const uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(hi)) return false;
      *out = static_cast<int64_t>(u);
      return true;
    }
    if (!v.is_number_integer()) return false;
    const int64_t i = v.get<int64_t>();
    if (i < lo || i > hi) return false;
    *out = i;
    return true;
  }

  static bool ReadUint(const Json& v, uint64_t hi, uint64_t* out) {
    if (v.is_number_unsigned()) {
      const uint64_t u = v.get<uint64_t>();
      if (u > hi) return false;
      *out = u;
      return true;
    }
    // The sign is tested before the cast, as -1 would otherwise become the largest uint64 and pass
    // for a 64-bit field.
    if (!v.is_number_integer() || v.get<int64_t>() < 0) return false;
    const auto u = static_cast<uint64_t>(v.get<int64_t>());
    if (u > hi) return false;
    *out = u;
    return true;
  }

  // Converts one JSON value to the type of f without touching a message. False means a wrong kind
  // or a value out of range. Callers must deal with null beforehand, since no case here accepts
  // it.
  static bool ReadScalar(const Json& v, const FieldDescriptor* f, Scalar* out) {
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
      // Enums are checked against the int32 range only, not against the declared values, so
      // undeclared numbers can be read back.
      case FieldDescriptor::CPPTYPE_ENUM:
        return ReadInt(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
                       &out->i);
      case FieldDescriptor::CPPTYPE_INT64:
        return ReadInt(v, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                       &out->i);
      case FieldDescriptor::CPPTYPE_UINT32:
        return ReadUint(v, std::numeric_limits<uint32_t>::max(), &out->u);
      case FieldDescriptor::CPPTYPE_UINT64:
        return ReadUint(v, std::numeric_limits<uint64_t>::max(), &out->u);
      case FieldDescriptor::CPPTYPE_DOUBLE:
        if (!v.is_number()) return false;
        out->d = v.get<double>();
        return true;
      case FieldDescriptor::CPPTYPE_FLOAT:
        if (!v.is_number()) return false;
        out->d = v.get<double>();
        // The value is held as a double, so one too large for a float, such as 1e39, is caught
        // here before SetScalar or AddScalar narrows it.
        return std::fabs(out->d) <= FLT_MAX;
      case FieldDescriptor::CPPTYPE_BOOL:
        if (!v.is_boolean()) return false;
        out->b = v.get<bool>();
        return true;
      case FieldDescriptor::CPPTYPE_STRING:
        if (!v.is_string()) return false;
        if (f->type() == FieldDescriptor::TYPE_BYTES) {
          return DecodeBase64(v.get_ref<const std::string&>(), &out->str);
        }
        out->str = v.get<std::string>();
        return true;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        // ReadField and ReadMap branch off for messages before they call this.
        return false;
    }
    return false;
  }

  // Standard base64 with padding; line breaks are skipped, as Go's decoder does.
  static bool DecodeBase64(const std::string& in, std::string* out) {
    std::string clean;
    for (char c : in) {
      if (c != '\r' && c != '\n') clean.push_back(c);
    }
    // Checked after line breaks are removed, so wrapped text is accepted. Missing padding is
    // refused, while empty input passes and gives empty bytes.
    if (clean.size() % 4 != 0) return false;
    auto val = [](char c) -> int {
      if (c >= 'A' && c <= 'Z') return c - 'A';
      if (c >= 'a' && c <= 'z') return c - 'a' + 26;
      if (c >= '0' && c <= '9') return c - '0' + 52;
      if (c == '+') return 62;
      if (c == '/') return 63;
      return -1;
    };
    out->clear();
    for (size_t i = 0; i < clean.size(); i += 4) {
      const bool last = i + 4 == clean.size();
      int pad = 0;
      // Padding counts only in the last group. An = elsewhere reaches val, which returns -1, and
      // the text is refused.
      if (last && clean[i + 3] == '=') pad = clean[i + 2] == '=' ? 2 : 1;
      uint32_t n = 0;
      // Packs four 6-bit values into 24 bits, with padding as zeros. "QUI=" gives 16, 20, 8, 0, so
      // n is 0x414200; with pad 1 the first two bytes are kept, 0x41 and 0x42, which is "AB".
      for (int j = 0; j < 4; ++j) {
        int x = 0;
        if (j < 4 - pad) {
          x = val(clean[i + j]);
          if (x < 0) return false;
        }
        n = n << 6 | static_cast<uint32_t>(x);
      }
      out->push_back(static_cast<char>(n >> 16 & 0xff));
      if (pad < 2) out->push_back(static_cast<char>(n >> 8 & 0xff));
      if (pad < 1) out->push_back(static_cast<char>(n & 0xff));
    }
    return true;
  }

  // Stores a decoded value in a singular field, including the key and value of a map entry. The
  // narrowing casts lose no integer digits because ReadScalar has already checked the range for
  // the same field type.
  static void SetScalar(Message* msg, const FieldDescriptor* f, const Scalar& s) {
    const Reflection* r = msg->GetReflection();
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        r->SetInt32(msg, f, static_cast<int32_t>(s.i));
        break;
      case FieldDescriptor::CPPTYPE_ENUM:
        r->SetEnumValue(msg, f, static_cast<int>(s.i));
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        r->SetInt64(msg, f, s.i);
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        r->SetUInt32(msg, f, static_cast<uint32_t>(s.u));
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        r->SetUInt64(msg, f, s.u);
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        r->SetDouble(msg, f, s.d);
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        r->SetFloat(msg, f, static_cast<float>(s.d));
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        r->SetBool(msg, f, s.b);
        break;
      case FieldDescriptor::CPPTYPE_STRING:
        r->SetString(msg, f, s.str);
        break;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        break;
    }
  }

  // The counterpart of SetScalar for repeated fields; it appends, so ReadField clears the list
  // beforehand. A type handled in ReadScalar needs its case in both functions.
  static void AddScalar(Message* msg, const FieldDescriptor* f, const Scalar& s) {
    const Reflection* r = msg->GetReflection();
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        r->AddInt32(msg, f, static_cast<int32_t>(s.i));
        break;
      case FieldDescriptor::CPPTYPE_ENUM:
        r->AddEnumValue(msg, f, static_cast<int>(s.i));
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        r->AddInt64(msg, f, s.i);
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        r->AddUInt32(msg, f, static_cast<uint32_t>(s.u));
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        r->AddUInt64(msg, f, s.u);
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        r->AddDouble(msg, f, s.d);
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        r->AddFloat(msg, f, static_cast<float>(s.d));
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        r->AddBool(msg, f, s.b);
        break;
      case FieldDescriptor::CPPTYPE_STRING:
        r->AddString(msg, f, s.str);
        break;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        break;
    }
  }
};

}  // namespace

// Builds the name in one pass, one word at a time. In "restore_task", r becomes R and "estore" is
// copied by the inner loop; the underscore before t is dropped and t starts the next word, giving
// RestoreTask. An underscore is kept when no lower-case letter follows ("a_1" gives "A_1"), and a
// leading one becomes X ("_x" gives "XX"). A letter after a digit starts a word: "a1b" gives
// "A1B".
std::string GoCamelCase(std::string_view s) {
  std::string b;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '.' && i + 1 < s.size() && IsLower(s[i + 1])) {
      // ".x" drops the dot.
    } else if (c == '.') {
      b.push_back('_');
    } else if (c == '_' && (i == 0 || s[i - 1] == '.')) {
      b.push_back('X');
    } else if (c == '_' && i + 1 < s.size() && IsLower(s[i + 1])) {
      // "_x" drops the underscore; x starts a word below.
    } else if (IsDigit(c)) {
      b.push_back(c);
    } else {
      if (IsLower(c)) c = static_cast<char>(c - 'a' + 'A');
      b.push_back(c);
      for (; i + 1 < s.size() && IsLower(s[i + 1]); ++i) b.push_back(s[i + 1]);
    }
  }
  return b;
}

base::Status WriteMessageJSON(Writer& w, const Message& msg) { return WriteObject(w, msg); }

// Two checks are needed since errors arrive by two routes: unsupported map keys in the returned
// status, unwritable floats in the writer's. Take is reached only when both are fine.
base::Result<std::string> MarshalJSON(const Message& msg) {
  Writer w;
  RETURN_IF_ERROR(WriteObject(w, msg));
  RETURN_IF_ERROR(w.status());
  return w.Take();
}

base::Result<std::string> MessageHash(const Message* msg) {
  base::Status err;
  // The callback has no way to return a status, so err is captured by reference and tested before
  // the hash is handed out; otherwise a digest of incomplete text could be returned.
  auto hash = sinkkit::ComputeHash([&](Writer& w) {
    if (msg == nullptr) {
      w.Null();
    } else {
      err = WriteObject(w, *msg);
    }
  });
  RETURN_IF_ERROR(err);
  return hash;
}

base::Status UnmarshalJSON(std::string_view text, Message* msg) {
  // Comes before parsing and before the Reader, whose recursion follows the nesting of the text,
  // so the depth limit bounds the stack as well.
  if (base::Status st = sinkkit::gojson::CheckNesting(text); !st.ok()) {
    return base::Wrap(
        st, fmt::format("json: invalid JSON text for {}", msg->GetDescriptor()->full_name()), ": ");
  }
  // The last argument turns off exceptions; malformed text yields a discarded value, tested next.
  Json doc = Json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) {
    return base::Status::FromKind(
        base::kInvalidArgument,
        fmt::format("json: invalid JSON text for {}", msg->GetDescriptor()->full_name()));
  }
  // A bare null succeeds and changes nothing in msg.
  if (doc.is_null()) return base::OkStatus();
  if (!doc.is_object()) {
    return base::Status::FromKind(
        base::kInvalidArgument,
        fmt::format("json: cannot unmarshal {} into Go value of type {}",
                    sinkkit::gojson::KindName(doc), msg->GetDescriptor()->full_name()));
  }
  Reader reader;
  reader.ReadObject(doc, msg);
  // When this is an error, msg has already been changed by the fields that could be read.
  return reader.err;
}

}  // namespace common
