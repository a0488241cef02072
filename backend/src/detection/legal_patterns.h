#pragma once
// The pattern pass for the forms real court filings, letters, deeds and bank papers use, run
// after the fixed pattern passes a to h (patterns.h): docket and case numbers of federal and
// state courts and agencies, numbers after an account-like label, card numbers with a valid
// check digit, IBANs with a valid checksum, routing numbers after their label, parcel numbers
// after a county label, and whole street addresses (units after a comma, spelled-out states,
// post-office boxes, city-state-ZIP lines).
//
// Labelled forms need their label ("Case No.", "Loan No.", "APN"), so that ordinary numbers,
// dates, money and statute citations are never taken. A span the earlier passes already hold
// is left to them; where a finding here covers one of theirs of the same category and goes
// further (an address cut before its suite and ZIP), it replaces it.
#include <string_view>

#include "detection/patterns.h"

namespace velmora::engine {

/// Confidences of this pass, by kind of finding.
inline constexpr double LEGAL_CASE_CONFIDENCE = 0.9;
inline constexpr double LEGAL_ACCOUNT_CONFIDENCE = 0.85;
inline constexpr double LEGAL_CHECKED_NUMBER_CONFIDENCE = 0.9;  ///< cards, IBANs, routing numbers
inline constexpr double LEGAL_DOUBTFUL_IBAN_CONFIDENCE = 0.65;  ///< an IBAN's length whose checksum fails
inline constexpr double LEGAL_PARCEL_CONFIDENCE = 0.9;
inline constexpr double LEGAL_ADDRESS_CONFIDENCE = 0.85;
inline constexpr double LEGAL_CITY_LINE_CONFIDENCE = 0.8;

/// False for an address match that is really prose: a street name holding a lower-case
/// function word ("1 of the Rules of Court", "2001 the Court") or a house number that is a
/// year followed by "the" ("1994 The Regional Appeals Court").
bool plausible_address(std::u32string_view value);

/// Removes the ADDRESS detections of the pattern passes that are not plausible addresses.
/// Their spans stay taken.
void drop_implausible_addresses(DetectionCollector& out);

/// Where the pass tries its patterns: at the positions a first scan finds they can start
/// (the default), or at every position (slower; the same findings).
enum class LegalScan { Candidates, Everywhere };

/// Runs the pass over `masked` (tokens blanked), adding to `out` with source "regex".
void detect_legal_patterns(std::u32string_view masked, DetectionCollector& out, LegalScan mode = LegalScan::Candidates);

/// The length of an IBAN of the country with this two-letter code, or 0 for a country
/// without IBANs.
size_t iban_length(std::u32string_view country);

/// The ABA check of a nine-digit routing number (weights 3, 7, 1).
bool aba_valid(std::u32string_view digits);

/// The Luhn check over a run of decimal digits (separators already removed).
bool luhn_valid(std::u32string_view digits);

/// The ISO 13616 check of an IBAN written without blanks: two letters, two check digits and
/// up to thirty letters and digits whose mod-97 value is 1.
bool iban_valid(std::u32string_view compact);

}  // namespace velmora::engine
