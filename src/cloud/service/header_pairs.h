#pragma once

#include <string>

#include "cloud/service/service_login_info.h"

namespace quorvel {

class MessageHeaders;

// Replaces the value of the first pair named `name` (in any letter case), keeping
// its stored name; appends the pair when there is none.
void setHeaderPair(HeaderPairs& pairs, const std::string& name, const std::string& value);
// A pair named `name` (in any letter case) with a non-empty value.
bool hasNonEmptyPair(const HeaderPairs& pairs, const std::string& name);
// Every pair as a field, in order. Throws std::invalid_argument for a line break.
void addHeaderPairs(MessageHeaders& head, const HeaderPairs& pairs);

}  // namespace quorvel
