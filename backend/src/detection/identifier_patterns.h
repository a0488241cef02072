#pragma once
// The pass for identifiers, run after the pattern passes (patterns.h, legal_patterns.h):
//   DATE       dates of birth and death and ages tied to a person (every date when asked);
//   ID_NUMBER  driver's licences and state IDs, passports, ITINs, EINs, alien registration,
//              bar, inmate and booking numbers, medical record and member numbers after their
//              labels; Medicare MBIs by their form; NPIs and DEA numbers by their check digit;
//   VEHICLE    VINs with a valid check digit, licence plates after their labels;
//   NETWORK    IPv4 and IPv6 addresses, MAC addresses, social-media profile addresses;
// and the numbers the earlier passes take too loosely or too short: social security numbers
// that are never issued (area 000, 666 or 900-999, group 00, serial 0000, the well-known
// sample numbers) are dropped and ITINs become identity numbers; SSNs after their label in
// any grouping; telephone numbers that break the North American numbering rule are dropped,
// and "(415)555-0132", numbers after a phone label in any grouping, and international forms
// with their country code are taken whole; e-mail addresses with internationalised domains.
//
// The fixed pattern passes themselves are left exactly as they are: this pass corrects their
// output afterwards.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "detection/detection.h"
#include "detection/patterns.h"

namespace velmora::engine {

inline constexpr double IDENTIFIER_LABELLED_CONFIDENCE = 0.9;  ///< a number after its label
inline constexpr double IDENTIFIER_CHECKED_CONFIDENCE = 0.9;   ///< a form with a check digit
inline constexpr double IDENTIFIER_FORM_CONFIDENCE = 0.85;     ///< a form alone (an address, an MBI)
inline constexpr double IDENTIFIER_DATE_CONFIDENCE = 0.9;      ///< a date of birth or death, an age
inline constexpr double IDENTIFIER_ANY_DATE_CONFIDENCE = 0.7;  ///< any other date, when asked for

/// What the pass looks for besides the always-on forms.
struct IdentifierOptions {
  bool all_dates = false;  ///< every date, not only those of birth and death
};

/// Runs the pass over `masked` (tokens blanked), adding to and correcting `out`.
void detect_identifiers(std::u32string_view masked, const IdentifierOptions& options, DetectionCollector& out);

/// Adds a NETWORK detection for each web address in `masked` that holds a detected person's
/// name (as a profile path writes it: "jane-doe", "janedoe", "jane.doe") or a detected
/// e-mail address. Keeps `detections` ordered by start.
void detect_person_urls(std::vector<Detection>& detections, std::u32string_view masked, std::u32string_view text);

/// The folded forms detect_person_urls looks for in a web address: each e-mail address and
/// the slugs of each person's name of two words or more.
std::vector<std::string> person_url_needles(const std::vector<Detection>& detections);

/// detect_person_urls with the forms given (asked for only when the text holds an address),
/// for a text read in pieces: the forms come from the detections of the whole text.
void add_person_urls(std::vector<Detection>& detections, std::u32string_view masked, std::u32string_view text,
                     const std::function<std::vector<std::string>()>& needles_of);

// ---- checks, exposed for tests ----

/// Nine digits that can be an issued social security number.
bool ssn_issuable(std::u32string_view digits);
/// Nine digits of an individual taxpayer identification number (9XX, middle 50-65, 70-88,
/// 90-92 or 94-99).
bool itin_digits(std::u32string_view digits);
/// The VIN check digit (position 9) of a 17-character VIN.
bool vin_valid(std::u32string_view vin);
/// The NPI check: Luhn over "80840" and the ten digits.
bool npi_valid(std::u32string_view digits);
/// The DEA check: two letters and seven digits whose last is the check digit.
bool dea_valid(std::u32string_view number);
/// A Medicare beneficiary identifier (eleven characters; dashes already removed).
bool mbi_valid(std::u32string_view mbi);
/// A valid IPv4 or IPv6 address.
bool ip_address_valid(std::u32string_view text);

}  // namespace velmora::engine
