/*
 * Clamps non-finite times to values JSON can hold, and unpacks JSON arrays of strings for the file
 * codecs.
 */
#include "store/codec.h"

#include <cmath>
#include <limits>

namespace sorvalen::store {

double finite_or_nearest(double value) {
  if (std::isnan(value)) return 0.0;
  if (std::isinf(value))
    return value > 0 ? std::numeric_limits<double>::max() : std::numeric_limits<double>::lowest();
  return value;
}

Result<std::vector<std::string>> as_string_list(const json::Value& value) {
  if (!value.is_array()) return fail(json::invalid_type(value, "a sequence"));
  std::vector<std::string> out;
  out.reserve(value.size());
  // The first item that is not a string ends the call with its error, so no partial list is
  // returned.
  for (const auto& item : value) out.push_back(SV_TRY(json::as_string(item)));
  return out;
}

}  // namespace sorvalen::store
