#pragma once
// How each category of the token table is shown to the lawyer: its name in plain words and
// the colour its findings are marked in. The front end takes both from the server, in the
// table's order, so that every screen names and colours a category the same way.
#include <array>
#include <string_view>

#include "tokens/tokens.h"

namespace velmora::engine {

struct CategoryDisplay {
  std::string_view category;
  std::string_view label;   ///< plural, as a heading over a list of values
  std::string_view colour;  ///< "#rrggbb", light enough to read black text on
};

/// One row per row of CATEGORY_TOKEN_LABEL, in the same order.
inline constexpr std::array<CategoryDisplay, CATEGORY_TOKEN_LABEL.size()> CATEGORY_DISPLAY = {{
    {"PERSON", "People", "#ffe08a"},
    {"ORG", "Organisations", "#b9e3c6"},
    {"LOCATION", "Places", "#c9def5"},
    {"ADDRESS", "Addresses", "#f7cfe0"},
    {"SSN", "Social security numbers", "#f4b6b0"},
    {"PHONE", "Telephone numbers", "#d9ccf2"},
    {"EMAIL", "E-mail addresses", "#bfe8ea"},
    {"CASE_NUMBER", "Case numbers", "#f2d4b3"},
    {"ACCOUNT", "Account numbers", "#e6c8c8"},
    {"PARCEL", "Parcel numbers", "#d7dfbd"},
    {"DATE", "Dates of birth and ages", "#f9e3c2"},
    {"ID_NUMBER", "Identity numbers", "#e3cbe9"},
    {"VEHICLE", "Vehicles", "#cfd8e3"},
    {"NETWORK", "Network addresses", "#c7ecd9"},
    {"DEMOGRAPHIC", "Nationality, origin, faith and profession", "#e9d9c4"},
}};

namespace detail {
constexpr bool display_follows_table() {
  for (size_t i = 0; i < CATEGORY_DISPLAY.size(); ++i) {
    if (CATEGORY_DISPLAY[i].category != CATEGORY_TOKEN_LABEL[i].category) return false;
  }
  return true;
}
}  // namespace detail
static_assert(detail::display_follows_table(), "CATEGORY_DISPLAY must list the token table's categories in its order");

}  // namespace velmora::engine
