// A bound on how deeply a JSON text nests arrays and objects, checked before the text is parsed.
//
// Every reader of JSON that comes from outside the process (records from the backup service,
// stored records, requests on the local status socket, tokens) runs CheckNesting on the text
// first. Parsing itself, converting between JSON types, serialising a value into an error text
// and most other work on a parsed document recurse once per level; a text of a few tens of KiB
// of brackets would otherwise exhaust the stack. No record the system reads comes near the
// limit.
#ifndef ORVEL_PKG_SINKKIT_JSON_DEPTH_H_
#define ORVEL_PKG_SINKKIT_JSON_DEPTH_H_

#include <string_view>

#include "pkg/base/status.h"

namespace sinkkit::gojson {

// The deepest nesting of arrays and objects a reader accepts; the outermost value is level 1.
inline constexpr int kMaxNestingDepth = 512;

// Fails with kInvalidArgument ("JSON nested deeper than 512 levels") when an array or object of
// `text` opens below kMaxNestingDepth levels. Brackets inside strings do not count. Only the
// nesting is checked, in one pass without recursion: a text that is not JSON is left to the
// parser.
base::Status CheckNesting(std::string_view text);

}  // namespace sinkkit::gojson

#endif  // ORVEL_PKG_SINKKIT_JSON_DEPTH_H_
