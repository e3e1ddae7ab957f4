// Small pieces shared by the store's own file codecs.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace sorvalen::store {

// A time that a file requires as a number: JSON has no infinity or NaN, and
// the writer would put null, which the reader refuses. NaN becomes 0 and an
// infinity the nearest finite double, so the file always reads back.
double finite_or_nearest(double value);

// A JSON array of strings; "invalid type: …, expected a sequence" otherwise.
[[nodiscard]] Result<std::vector<std::string>> as_string_list(const json::Value& value);

}  // namespace sorvalen::store
