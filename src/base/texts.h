// Interface language of the texts that exist in Portuguese and English.
#pragma once

#include <atomic>
#include <string_view>

namespace sorvalen {

// false (Portuguese) at every start; set by the front-end's language report.
inline std::atomic<bool> UI_ENGLISH{false};

namespace texts {

// Picks the text for the current interface language.
inline std::string_view pick(std::string_view pt, std::string_view en) {
  return UI_ENGLISH.load(std::memory_order_relaxed) ? en : pt;
}

}  // namespace texts
}  // namespace sorvalen
