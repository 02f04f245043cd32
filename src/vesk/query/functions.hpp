// The scalar functions of the query language (COALESCE, LOWER, LENGTH, SUBSTR, ROUND, ...): one value from
// the values of the arguments, never failing.
#pragma once

#include <string_view>
#include <vector>

#include "vesk/format/model.hpp"

namespace vesk {

// `name` is an upper-cased name the parser accepted, with as many arguments as it allows. NULL comes out
// where an argument is NULL (except for COALESCE, IFNULL and NULLIF) or of a kind the function has no
// meaning for.
Value apply_function(std::string_view name, const std::vector<Value>& args);

}  // namespace vesk
