/*
 * Turns a request's profile choice and the matter's stored settings into engine options, then uses
 * them to rewrite text, feed the file rewriters, check output and undo date shifting. Both
 * profile_setup overloads end in setup_with, which settles the options. Long texts are read in
 * pieces widened to UTF-32, so engine positions count code points within a piece, and a running
 * offset turns them into positions in the whole text where they are reported. The date offset is
 * kept in the matter's storage: encoding may draw it, while the functions that move dates back
 * only read it.
 */
#include "api/profiles.h"

#include <algorithm>
#include <filesystem>

#include "api/routes/shared.h"
#include "detection/detection.h"
#include "profiles/profile_rules.h"
#include "storage/constants.h"
#include "storage/matter_store.h"
#include "storage/path_guard.h"
#include "storage/safe_write.h"
#include "util/text.h"

namespace velmora::api {

namespace fs = std::filesystem;

namespace {

// The stored offset and number order in the engine's own types. The functions that restore dates
// pass the negative of `days`.
struct DateShiftState {
  int64_t days = 0;
  engine::NumericOrder order = engine::NumericOrder::MonthFirst;
};

// The offset moves dates by whole weeks, so that a date keeps its weekday.
bool usable_shift(const storage::DateShift& stored) { return stored.offset_days && *stored.offset_days % 7 == 0; }

// Dereferences offset_days without testing it, so the record must already satisfy usable_shift.
// Any stored order other than "day_first" reads as month first.
DateShiftState state_of(const storage::DateShift& stored) {
  DateShiftState state;
  state.days = *stored.offset_days;
  state.order = stored.numeric_order == "day_first" ? engine::NumericOrder::DayFirst : engine::NumericOrder::MonthFirst;
  return state;
}

/// The matter's date offset, or none when it has not drawn one.
std::optional<DateShiftState> read_shift_state(const std::string& matter_id) {
  auto stored = storage::read_date_shift(matter_id);
  // An offset that is not a whole number of weeks counts as none: 14 or -21 is used, 10 is not,
  // and the callers then leave the dates alone.
  if (!stored || !usable_shift(*stored)) return std::nullopt;
  return state_of(*stored);
}

/// The matter's date offset, drawn (and kept) on first use with the order of the text at hand.
DateShiftState shift_state(const std::string& matter_id, engine::NumericOrder order) {
  // The lambda's order goes only into a newly made record, so the state returned can carry a
  // different order from the argument when the matter already has its offset.
  return state_of(storage::keep_date_shift(matter_id, usable_shift, [&] {
    storage::DateShift made;
    made.offset_days = engine::random_shift_days();
    made.numeric_order = order == engine::NumericOrder::DayFirst ? "day_first" : "month_first";
    return made;
  }));
}

/// The UTF-8 text of a piece, widened.
std::u32string wide_piece(std::string_view text, const TextPiece& piece) {
  // A piece's start and end are byte positions in the UTF-8 text. Once widened, positions count
  // code points, so "é1" is three bytes here but two positions for the engine. The two kinds must
  // not be mixed.
  return to_u32(text.substr(piece.start, piece.end - piece.start));
}

/// The pieces a profile reads a long text in: the wide copies, the masked copies of the date
/// finder and the edits of a piece stay the size of a piece. Pieces end at paragraph or line
/// breaks, where no value or date is cut.
std::vector<TextPiece> profile_pieces(std::string_view text) { return text_pieces(text, engine::TEXT_PIECE_BYTES); }

/// numeric_order_of over a whole text, read a piece at a time: day first when any piece says so.
engine::NumericOrder numeric_order_in(std::string_view text) {
  for (const TextPiece& piece : profile_pieces(text))
    if (engine::numeric_order_of(wide_piece(text, piece)) == engine::NumericOrder::DayFirst)
      return engine::NumericOrder::DayFirst;
  // Month first is also the answer when no piece settles the question, which is why callers let
  // the matter's stored order override it but never override day first.
  return engine::NumericOrder::MonthFirst;
}

/// The matter's settings; none for a matter that is not there.
storage::MatterSettings settings_of(const std::string& matter_id) {
  auto matter = storage::read_matter(matter_id);
  // In the default settings the optional fields read here are unset, so a missing matter raises no
  // error and the callers fall back through value_or.
  return matter && matter->settings ? *matter->settings : storage::MatterSettings{};
}

std::string context_of(std::u32string_view text, size_t start, size_t end) {
  return engine::context_snippet(text, start, end);
}

}  // namespace

// A field the request leaves out stays unset rather than false. setup_with relies on this: an
// explicit "criminal": false overrides a matter setting of true, while an absent one does not.
ProfileChoice read_profile_choice(http::Validator& v) {
  ProfileChoice choice;
  choice.profile = v.optional_choice("profile", {"ai", "public_filing", "anonymised"});
  choice.criminal = v.optional_bool("criminal");
  return choice;
}

// Each test asks whether the field was given, not what it holds, so "shift_dates": false is stored
// as false, whereas an absent field adds no key to the result.
Json read_profile_settings(http::Validator& v) {
  Json out = Json::object();
  if (auto profile = v.optional_choice("profile", {"ai", "public_filing", "anonymised"})) out["profile"] = *profile;
  if (auto shift = v.optional_bool("shift_dates")) out["shift_dates"] = *shift;
  if (auto criminal = v.optional_bool("criminal")) out["criminal"] = *criminal;
  if (auto dates = v.optional_choice("anonymise_dates", {"month", "year"})) out["anonymise_dates"] = *dates;
  if (auto placeholders = v.optional_choice("placeholders", {"readable", "tokens"}))
    out["placeholders"] = *placeholders;
  if (auto amounts = v.optional_choice("amounts", {"round", "replace"})) out["amounts"] = *amounts;
  return out;
}

namespace {

/// Whether the request or the matter's settings name a profile (or date shifting) at all.
bool profile_named(const ProfileChoice& choice, const storage::MatterSettings& settings) {
  // A stored shift_dates counts even when it is false, because only its presence is tested. The
  // criminal, date, placeholder and amount settings do not name a profile by themselves.
  return choice.profile.has_value() || settings.profile.has_value() || settings.shift_dates.has_value();
}

}  // namespace

namespace {

/// The setup, with `order_of_sample` asked only when a profile or date shifting uses it.
ProfileSetup setup_with(const std::string& matter_id, const ProfileChoice& choice,
                        const std::function<engine::NumericOrder()>& order_of_sample) {
  ProfileSetup setup;
  const storage::MatterSettings settings = settings_of(matter_id);
  // The request comes first, then the matter's setting, then "ai": a request for "public_filing"
  // wins over a stored "anonymised". A stored name the engine cannot parse falls back to the AI
  // profile on the next line.
  const std::string name = choice.profile.value_or(settings.profile.value_or("ai"));
  setup.options.profile = engine::parse_profile(name).value_or(engine::Profile::Ai);
  setup.named = profile_named(choice, settings);
  setup.options.criminal = choice.criminal.value_or(settings.criminal.value_or(false));
  setup.options.dates =
      settings.anonymise_dates.value_or("month") == "year" ? engine::DateDetail::Year : engine::DateDetail::MonthYear;
  setup.options.placeholders = settings.placeholders.value_or("readable") == "tokens" ? engine::Placeholders::Tokens
                                                                                      : engine::Placeholders::Readable;
  setup.options.amounts =
      settings.amounts.value_or("round") == "replace" ? engine::Amounts::Replace : engine::Amounts::Round;
  // This has to come before the date shifting block, since shift_state stores this order when it
  // draws a new offset.
  if (setup.options.profile != engine::Profile::Ai || settings.shift_dates.value_or(false))
    setup.options.numeric_order = order_of_sample();
  // Only the AI profile shifts dates. A public filing from a matter with shift_dates on neither
  // reads nor draws the offset.
  if (setup.options.profile == engine::Profile::Ai && settings.shift_dates.value_or(false)) {
    const DateShiftState state = shift_state(matter_id, setup.options.numeric_order);
    setup.options.shift_dates = true;
    setup.options.shift_days = state.days;
    // Day first found in the sample stands; month first gives way to the stored order. A matter
    // stored as day first therefore reads an undecided later text as day first too.
    if (setup.options.numeric_order == engine::NumericOrder::MonthFirst) setup.options.numeric_order = state.order;
  }
  // This can differ from `named`: a matter set to "ai" without date shifting is named but not
  // engaged, so its reply states the profile while the encoded text stays as it was.
  setup.engaged = setup.options.profile != engine::Profile::Ai || setup.options.shift_dates;
  return setup;
}

}  // namespace

ProfileSetup profile_setup(const std::string& matter_id, const ProfileChoice& choice, std::string_view sample) {
  return setup_with(matter_id, choice, [&] { return numeric_order_in(sample); });
}

ProfileSetup profile_setup(const std::string& matter_id, const ProfileChoice& choice,
                           const std::function<std::string()>& sample) {
  // The string returned by sample() lives until the full expression ends, so the view passed to
  // numeric_order_in stays valid during the scan.
  return setup_with(matter_id, choice, [&] { return numeric_order_in(sample()); });
}

std::vector<engine::Annotation> anonymised_annotations(std::string_view text) {
  std::vector<engine::Annotation> out;
  for (const TextPiece& piece : profile_pieces(text)) {
    const std::u32string wide = wide_piece(text, piece);
    const auto citations = engine::find_case_citations(wide);
    // Numbers inside a case citation are left out. The range is half-open: for a citation at 10 to
    // 40, a number starting at 25 is skipped and one starting at 40 is kept.
    auto cited = [&](size_t start) {
      return std::any_of(citations.begin(), citations.end(),
                         [&](const auto& c) { return c.start <= start && start < c.end; });
    };
    for (const auto& number : engine::find_application_numbers(wide))
      if (!cited(number.start))
        out.push_back(
            {to_utf8(std::u32string_view(wide).substr(number.start, number.end - number.start)), "CASE_NUMBER"});
  }
  return out;
}

void ReferenceList::add(const engine::ProfileEdit& edit, std::u32string_view text, const std::string& where,
                        size_t offset) {
  Json item = Json::object();
  item["value"] = edit.original;
  item["replaced_by"] = edit.replacement;
  item["category"] = edit.category;
  item["rule"] = edit.rule;
  if (!where.empty()) item["part"] = where;
  // The edit's positions are relative to `text`, so the offset is added for the list only: an edit
  // at 12 in a piece that begins at 5000 is listed at 5012. The context below needs the unshifted
  // positions, because it cuts from the piece itself.
  item["start"] = offset + edit.start;
  item["end"] = offset + edit.end;
  item["context"] = context_of(text, edit.start, edit.end);
  m_items.push_back(std::move(item));
}

ProfiledText apply_profile(const ProfileSetup& setup, const engine::EntityMap& map, std::string_view text) {
  const engine::ProfilePlan plan(map, setup.options);
  ProfiledText out;
  out.text.reserve(text.size());
  ReferenceList list;
  size_t offset = 0;  // code points of the text before the piece
  for (const TextPiece& piece : profile_pieces(text)) {
    const std::u32string wide = wide_piece(text, piece);
    const auto edits = plan.edits(wide);
    const std::u32string result = engine::apply_profile_edits(wide, edits);
    out.text += to_utf8(result);
    if (setup.options.profile == engine::Profile::PublicFiling)
      for (const auto& edit : edits) list.add(edit, wide, "", offset);
    // The check runs on the rewritten piece, not on the source. For the AI profile the count stays
    // 0 because nothing is checked.
    if (setup.options.profile != engine::Profile::Ai) out.residual += plan.residual(result).size();
    // Advances by the source piece's length, not the result's, so the reference list points into
    // the original text even where replacements are longer or shorter.
    offset += wide.size();
  }
  if (setup.options.profile == engine::Profile::PublicFiling) out.reference_list = list.to_json();
  return out;
}

originals::EditFinder profile_edit_finder(const ProfileSetup& setup, const engine::EntityMap& map,
                                          std::shared_ptr<ReferenceList> references) {
  auto plan = std::make_shared<const engine::ProfilePlan>(map, setup.options);
  // The plan and this counter are shared pointers, so copies of the finder keep one numbering. The
  // counter rises on every call, even one without edits: "piece 3" is the third text handed over,
  // and the listed positions are relative to that text.
  auto piece = std::make_shared<size_t>(0);
  return [plan, references, piece](std::u32string_view text) {
    ++*piece;
    std::vector<originals::TextEdit> out;
    for (const auto& edit : plan->edits(text)) {
      if (references) references->add(edit, text, "piece " + std::to_string(*piece));
      out.push_back({edit.start, edit.end, edit.replacement});
    }
    return out;
  };
}

size_t profile_residual(const ProfileSetup& setup, const engine::EntityMap& map, std::string_view output) {
  const engine::ProfilePlan plan(map, setup.options);
  size_t count = 0;
  // Line by line, as the rewriters give their pieces: a line is never one value with the next.
  for (const auto& line : split(output, '\n')) count += plan.residual(to_u32(line)).size();
  return count;
}

std::optional<UnshiftedText> unshift_dates(const std::string& matter_id, std::string_view text) {
  if (!settings_of(matter_id).shift_dates.value_or(false)) return std::nullopt;
  const auto state = read_shift_state(matter_id);
  if (!state) return std::nullopt;
  engine::NumericOrder order = numeric_order_in(text);
  if (order == engine::NumericOrder::MonthFirst) order = state->order;
  UnshiftedText out;
  out.text.reserve(text.size());
  for (const TextPiece& piece : profile_pieces(text)) {
    const std::u32string wide = wide_piece(text, piece);
    std::u32string result;
    size_t last = 0;
    // Copies the untouched text between moves, so the moves must come in ascending order without
    // overlap. For a date at 4 to 14, characters 0 to 4 are copied, the restored date is added,
    // and copying resumes at 14.
    for (const auto& move : engine::shift_dates(wide, -state->days, order)) {
      result.append(wide, last, move.start - last);
      result += to_u32(move.to);
      out.dates_moved.push_back(Json{{"from", move.from}, {"to", move.to}});
      last = move.end;
    }
    result.append(wide, last);
    out.text += to_utf8(result);
  }
  return out;
}

void profile_encode_reply(const engine::PIIRedactionService& service, const std::string& matter_id,
                          const std::string& text, const ProfileChoice& choice, Json& reply) {
  if (!profile_named(choice, settings_of(matter_id))) return;
  const ProfileSetup setup = profile_setup(matter_id, choice, text);
  if (!setup.named && !setup.engaged) return;
  if (setup.engaged) {
    if (setup.options.profile == engine::Profile::Anonymised) {
      // The extra numbers must be registered before the map is loaded below, or the plan would be
      // made without them.
      const auto extra = anonymised_annotations(text);
      if (!extra.empty()) apply_annotations(service, matter_id, std::string(), extra);
    }
    // The AI profile is today's encoded text with its dates moved; the others start again
    // from the text, since what they keep in clear is gone from the encoded one.
    const bool ai = setup.options.profile == engine::Profile::Ai;
    const engine::EntityMap map = ai ? engine::EntityMap() : load_matter_entity_map(matter_id, EmptyMap::Allow);
    // For the AI profile the view points into the reply's own string, so the result must be
    // complete before "encoded_text" is overwritten. The reply must already hold that field as a
    // string.
    ProfiledText profiled =
        apply_profile(setup, map, ai ? std::string_view(reply["encoded_text"].get_ref<const std::string&>()) : text);
    reply["encoded_text"] = std::move(profiled.text);
    if (setup.options.profile != engine::Profile::Ai) reply["residual"] = profiled.residual;
    if (setup.options.profile == engine::Profile::PublicFiling)
      reply["reference_list"] = std::move(profiled.reference_list);
  }
  reply["profile"] = std::string(engine::profile_name(setup.options.profile));
  if (setup.options.profile == engine::Profile::PublicFiling) reply["criminal"] = setup.options.criminal;
  if (setup.options.shift_dates) reply["dates_shifted"] = true;
}

// Settings and offset are read once, when the finder is made, and the offset is captured by value;
// a later change to the matter does not reach a finder already in use.
originals::EditFinder with_dates_moved_back(const std::string& matter_id, originals::EditFinder decode) {
  if (!settings_of(matter_id).shift_dates.value_or(false)) return decode;
  const auto state = read_shift_state(matter_id);
  if (!state) return decode;
  return [decode = std::move(decode), state = *state](std::u32string_view text) {
    std::vector<originals::TextEdit> edits = decode(text);
    // The order is judged from each text handed over, which may be too short to settle it; the
    // stored order then decides.
    engine::NumericOrder order = engine::numeric_order_of(text);
    if (order == engine::NumericOrder::MonthFirst) order = state.order;
    for (auto& move : engine::shift_dates(text, -state.days, order)) {
      // Where a date move overlaps a decode edit, the decode edit wins and the move is dropped.
      // Ranges that only touch, such as 5 to 10 and 10 to 15, count as apart.
      const bool apart = std::none_of(edits.begin(), edits.end(), [&](const originals::TextEdit& e) {
        return e.start < move.end && move.start < e.end;
      });
      if (apart) edits.push_back({move.start, move.end, std::move(move.to)});
    }
    // The moves were appended after the decode edits, so sorting by start puts the combined list
    // back in text order.
    std::sort(edits.begin(), edits.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
    return edits;
  };
}

std::string dates_moved_back(const std::string& matter_id, std::string text) {
  auto unshifted = unshift_dates(matter_id, text);
  // unshift_dates builds its own string and is done with its view of `text`, so moving either
  // string out is fine.
  return unshifted ? std::move(unshifted->text) : std::move(text);
}

std::optional<Json> profile_leak_report(const std::string& matter_id, const ProfileChoice& choice,
                                        std::string_view text) {
  // A request that names no profile is judged by the matter's own, as its encode was.
  std::optional<std::string> name = choice.profile;
  if (!name) name = settings_of(matter_id).profile;
  // An explicit "ai" in the request ends here even when the matter's own setting is another
  // profile.
  if (!name || *name == "ai") return std::nullopt;
  ProfileChoice judged = choice;
  judged.profile = name;
  const ProfileSetup setup = profile_setup(matter_id, judged, text);
  const engine::EntityMap map = load_matter_entity_map(matter_id, EmptyMap::Allow);
  const engine::ProfilePlan plan(map, setup.options);
  Json findings = Json::array();
  size_t offset = 0;  // code points of the text before the piece
  for (const TextPiece& piece : profile_pieces(text)) {
    const std::u32string wide = wide_piece(text, piece);
    for (const auto& edit : plan.residual(wide)) {
      Json item = Json::object();
      item["value"] = edit.original;
      item["category"] = edit.category;
      item["rule"] = edit.rule;
      item["should_be"] = edit.replacement;
      // Positions count code points from the start of the whole text, not bytes, so they differ
      // from UTF-8 offsets once a non-ASCII character comes before them.
      item["start"] = offset + edit.start;
      item["end"] = offset + edit.end;
      findings.push_back(std::move(item));
    }
    offset += wide.size();
  }
  Json reply = Json::object();
  // Must be set before `findings` is moved into the reply below; afterwards the array could no
  // longer be relied on to tell whether anything was found.
  reply["clean"] = findings.empty();
  reply["known_values"] = Json::array();
  reply["possible"] = Json::array();
  reply["profile"] = std::string(engine::profile_name(setup.options.profile));
  reply["findings"] = std::move(findings);
  return reply;
}

void save_reference_list(const std::string& matter_id, const std::string& doc_id, const Json& list) {
  // The file name is fixed, so each save replaces the document's earlier list. The folder is
  // created first because it may not exist yet.
  const fs::path derived = storage::derived_dir(storage::safe_document_dir(matter_id, doc_id));
  fs::create_directories(derived);
  storage::atomic_write_json(derived / storage::REFERENCE_LIST_FILE, list);
}

std::optional<Json> load_reference_list(const std::string& matter_id, const std::string& doc_id) {
  // Must build the same path as save_reference_list; unlike saving, loading does not create the
  // folder.
  return storage::read_json_file(storage::derived_dir(storage::safe_document_dir(matter_id, doc_id)) /
                                 storage::REFERENCE_LIST_FILE);
}

}  // namespace velmora::api
