#pragma once
// The output profiles as the routes use them: which profile a request asks for (its own
// "profile" field, or else the matter's setting), the matter's secret date offset, the
// profile applied to a text or handed to the file rewriters, the reference list of what a
// public filing redacted, and moving the dates of returned text back.
//
// A matter that has never chosen a profile, nor date shifting, and a request without
// "profile" take none of these paths: their replies are as they always were.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/validation.h"
#include "originals/text_edits.h"
#include "profiles/profile.h"
#include "redaction/redaction_service.h"
#include "tokens/entity_map.h"
#include "util/json.h"

namespace velmora::api {

/// What a request body says about the profile: "profile" and "criminal", both optional.
struct ProfileChoice {
  std::optional<std::string> profile;
  std::optional<bool> criminal;
};

/// Reads the two fields (422 for a profile outside "ai", "public_filing", "anonymised").
ProfileChoice read_profile_choice(http::Validator& v);

/// The profile settings of a settings update ("profile", "shift_dates", "criminal",
/// "anonymise_dates": "month" or "year", "placeholders": "readable" or "tokens", "amounts":
/// "round" or "replace"), as the keys to store; a value outside its choices is a 422.
Json read_profile_settings(http::Validator& v);

/// The profile a request runs with. `engaged` is false for the plain AI profile that today's
/// routes give on their own (no profile asked for or set, no date shifting).
struct ProfileSetup {
  engine::ProfileOptions options;
  bool engaged = false;
  /// The reply names the profile when the request or the matter chose one.
  bool named = false;
};

/// The request's choice over the matter's settings. With date shifting on, the matter's
/// offset is read, or drawn and stored under the matter's lock the first time; `sample`
/// (the text about to be encoded, UTF-8) tells whether its all-digit dates put the day first.
ProfileSetup profile_setup(const std::string& matter_id, const ProfileChoice& choice, std::string_view sample);
/// As above, with the sample read (once) only when a profile or date shifting will use it:
/// the text of a long document is not loaded for an encoding that needs none of it.
ProfileSetup profile_setup(const std::string& matter_id, const ProfileChoice& choice,
                           const std::function<std::string()>& sample);

/// Full anonymisation keeps in the matter's map the application numbers its own finder
/// replaces (as case numbers): the values to register before the plan is made. Personal
/// traits are not registered: a word such as "lawyer" or "Turkish" in the map would be
/// replaced wherever it stands, in the court's reasoning and in every later encode, whereas
/// the profile replaces it only where the text ties it to a person.
std::vector<engine::Annotation> anonymised_annotations(std::string_view text);

/// Collects what a plan replaced, for the reference list; one per request.
class ReferenceList {
 public:
  /// `edit` of `text`, which begins `offset` code points into what the list describes.
  void add(const engine::ProfileEdit& edit, std::u32string_view text, const std::string& where, size_t offset = 0);
  size_t size() const { return m_items.size(); }
  Json to_json() const { return m_items; }

 private:
  Json m_items = Json::array();
};

/// A text with the profile applied, and what it replaced.
struct ProfiledText {
  std::string text;
  Json reference_list = Json::array();
  size_t residual = 0;  ///< places of the output that still break the profile's rules
};

/// Applies `setup` to `text` with the values of `map`, a piece at a time (text_pieces), so
/// that the wide working copies are the size of a piece, not of the text.
ProfiledText apply_profile(const ProfileSetup& setup, const engine::EntityMap& map, std::string_view text);

/// The edits the file rewriters apply for `setup`: a plan over `map`, each replacement
/// recorded in `references` (when given). The finder keeps the plan alive.
originals::EditFinder profile_edit_finder(const ProfileSetup& setup, const engine::EntityMap& map,
                                          std::shared_ptr<ReferenceList> references);

/// The number of places in `output` that break the rules of `setup`'s profile.
size_t profile_residual(const ProfileSetup& setup, const engine::EntityMap& map, std::string_view output);

/// For a matter that shifts dates: every date of `text` (outside tokens) moved back by the
/// matter's offset, with the list of moves in text order ("from" as in the text, "to" the
/// true date). nullopt when the matter does not shift dates.
struct UnshiftedText {
  std::string text;
  Json dates_moved = Json::array();
};
std::optional<UnshiftedText> unshift_dates(const std::string& matter_id, std::string_view text);

/// The hook of the encode route: when `choice` and the matter's settings engage a profile,
/// the reply's "encoded_text" is `text` (the request's text, markers stripped) with the
/// profile applied over the matter's map (after detection or annotations registered their
/// values), and the reply gains "profile", and for a public filing "reference_list" and
/// "residual". A reply that names no profile is left as it is.
void profile_encode_reply(const engine::PIIRedactionService& service, const std::string& matter_id,
                          const std::string& text, const ProfileChoice& choice, Json& reply);

/// For a matter that shifts dates: `decode` with every date of the text moved back as well
/// (dates never lie inside tokens, so the two sets of edits never meet); `decode` itself
/// otherwise.
originals::EditFinder with_dates_moved_back(const std::string& matter_id, originals::EditFinder decode);

/// `text` with its dates moved back for a matter that shifts dates; `text` otherwise.
std::string dates_moved_back(const std::string& matter_id, std::string text);

/// The leak check of a text meant for a profile other than the AI workspace, judged by that
/// profile's rules: {"clean", "known_values": [], "possible": [], "profile", "findings":
/// [{"value", "category", "rule", "should_be", "start", "end"}, ...]}. The profile is the
/// request's, else the matter's; nullopt for the AI workspace (the ordinary check applies).
std::optional<Json> profile_leak_report(const std::string& matter_id, const ProfileChoice& choice,
                                        std::string_view text);

/// Stores the reference list of a document's last public-filing original, beside the file.
void save_reference_list(const std::string& matter_id, const std::string& doc_id, const Json& list);
/// The stored list, or nullopt.
std::optional<Json> load_reference_list(const std::string& matter_id, const std::string& doc_id);

}  // namespace velmora::api
