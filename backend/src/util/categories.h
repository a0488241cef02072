#pragma once
// The category table: every category a value can be hidden under, its token label, the words
// it is shown with and its colour, in one place for every layer (the entity map's counters,
// the token grammar, the lists the server sends, and the front end, which reads it from
// GET /api/vocabulary).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct Category {
  std::string_view category;    ///< "CASE_NUMBER": what detections and annotations name
  std::string_view label;       ///< "CASE_NUM": the word inside the token
  std::string_view prose_word;  ///< "Case": how a tool that rewrites tokens as prose spells the label
  std::string_view title;       ///< "Case numbers": the heading the review screen shows
  std::string_view colour;      ///< "#f2d4b3": its highlight in the review screen
  int display_rank;             ///< where lists show it: 0 first
};

/// Every category in the entity map's order, which is the order its counters are written in
/// and the order of the token grammar's labels. The first BASE_CATEGORY_COUNT rows are the
/// categories every matter starts with a counter for; the identifier categories after them
/// (dates of birth, identity, vehicle and network numbers) get their counter when first used,
/// so a matter's map file keeps its form until then. Lists show them by display_rank.
inline constexpr std::array<Category, 15> CATEGORIES = {{
    {"PERSON", "PERSON", "Person", "People", "#ffe08a", 0},
    {"ORG", "ORG", "Organization", "Organisations", "#b9e3c6", 1},
    {"LOCATION", "LOCATION", "Location", "Places", "#c9def5", 14},
    {"ADDRESS", "ADDRESS", "Address", "Addresses", "#f7cfe0", 2},
    {"SSN", "SSN", "SSN", "Social security numbers", "#f4b6b0", 5},
    {"PHONE", "PHONE", "Phone", "Telephone numbers", "#d9ccf2", 4},
    {"EMAIL", "EMAIL", "Email", "E-mail addresses", "#bfe8ea", 3},
    {"CASE_NUMBER", "CASE_NUM", "Case", "Case numbers", "#f2d4b3", 7},
    {"ACCOUNT", "ACCOUNT", "Account", "Account numbers", "#e6c8c8", 6},
    {"PARCEL", "PARCEL", "Parcel", "Parcel numbers", "#d7dfbd", 8},
    {"DATE", "DATE", "Date", "Dates of birth and ages", "#f9e3c2", 9},
    {"ID_NUMBER", "ID", "ID", "Identity numbers", "#e3cbe9", 10},
    {"VEHICLE", "VEHICLE", "Vehicle", "Vehicles", "#cfd8e3", 11},
    {"NETWORK", "NET", "Network", "Network addresses", "#c7ecd9", 12},
    {"DEMOGRAPHIC", "DEMOGRAPHIC", "Demographic", "Nationality, origin, faith and profession", "#e9d9c4", 13},
}};

/// How many leading rows of CATEGORIES a new entity map holds counters for.
inline constexpr size_t BASE_CATEGORY_COUNT = 10;

/// The row of a category ("CASE_NUMBER") or of a token label ("CASE_NUM"); nullptr for neither.
const Category* find_category(std::string_view category);
const Category* find_category_by_label(std::string_view label);

/// The category whose token label is `label` ("CASE_NUM" -> "CASE_NUMBER", "ID" ->
/// "ID_NUMBER"); a label outside the table is its own category.
std::string category_for_label(std::string_view label);

/// The category's label from the table, or the category upper-cased when the table lacks it.
std::string token_label_for(std::string_view category);

/// The rows by display_rank, as lists and the review screen show them.
std::vector<const Category*> categories_in_display_order();

/// "[[" label ":" ordinal zero-padded to three digits "]]", e.g. make_token("ORG", 42) ->
/// "[[ORG:042]]". The rest of the token grammar (finding and repairing tokens in text) is
/// tokens/tokens.h.
std::string make_token(std::string_view label, int64_t ordinal);

}  // namespace velmora
