/*
 * Builds and serves a table that maps 64-bit hashes of lower-case words and phrases to flag bits,
 * which FeatureExtractor turns into feature keys. build_lexicon reads the data files and sends
 * their entries, then the built-in lists, through add or add_hash, where the flags of equal keys
 * are merged. The text itself is not kept, so a lookup finds an entry only if it builds its hash
 * in the same way as the code that stored it. m_keys and m_flags are parallel arrays in order of
 * insertion, and m_slots is a hash index over them. sorted_entries hands the contents out and
 * assign_sorted takes such contents back in.
 */
#include "ner/lexicon.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "util/text.h"

namespace velmora::ner {

// Takes in whole code points, not bytes, with the XOR before the multiply. The returned state is
// unmixed and can be passed back in: hashing "new" and then " york" from that state equals hashing
// "new york" in one go. phrase_hash and the phrase loop in FeatureExtractor::extract both rest on
// this.
uint64_t fnv_u32(std::u32string_view s, uint64_t state) {
  for (char32_t c : s) {
    state ^= static_cast<uint64_t>(c);
    state *= 1099511628211ull;
  }
  return state;
}

// Both the shift-XOR and the multiply by an odd constant can be undone, so two different inputs
// never give the same output and the mix adds no collisions of its own. It must run once, at the
// end: a mixed value is no longer a state that fnv_u32 can extend.
uint64_t mix_hash(uint64_t h) {
  // Final mix so that short keys spread over the whole table.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  // A multiply carries bits only upwards, so the low bits of the product know nothing of the high
  // bits of the input. This shift folds the high half back down, which matters because the table
  // picks its slot from the low bits alone.
  h ^= h >> 33;
  return h;
}

// With kFnvSeed as the seed this equals phrase_hash of a single token, so one-word entries can be
// stored through either function. key_str in the feature code passes another seed for each
// template to keep their keys apart.
uint64_t hash_u32(std::u32string_view s, uint64_t seed) { return mix_hash(fnv_u32(s, seed)); }

// Hashes the tokens from begin up to but not including end, as if they were joined by single
// spaces. The tokens must already be lower-case, since nothing is folded here. An empty range
// gives the mixed seed, not zero. FeatureExtractor::extract repeats this calculation step by step
// as it lengthens a phrase, so a change to the separator, the seed or the order must be made in
// both places.
uint64_t phrase_hash(const std::vector<std::u32string>& lower_tokens, size_t begin, size_t end) {
  uint64_t state = kFnvSeed;
  for (size_t i = begin; i < end; ++i) {
    // The separator goes between tokens only, so a one-token phrase hashes like the bare word. It
    // also keeps "new york" apart from "newyork".
    if (i > begin) state = fnv_u32(U" ", state);
    state = fnv_u32(lower_tokens[i], state);
  }
  return mix_hash(state);
}

// Rebuilds the index from m_keys and leaves the entries themselves alone. The capacity must be a
// power of two and larger than the number of keys: the probe loop below stops only at an empty
// slot, so a full table would make it run forever.
void Lexicon::rehash(size_t capacity) {
  m_slots.assign(capacity, 0);
  // Works as a cheap modulo only for powers of two: a capacity of 64 gives the mask 63, which
  // keeps the low six bits of the key.
  m_mask = capacity - 1;
  for (size_t i = 0; i < m_keys.size(); ++i) {
    uint64_t s = m_keys[i] & m_mask;
    while (m_slots[s] != 0) s = (s + 1) & m_mask;
    // Slots hold the entry's index plus one, because zero marks an empty slot. Entry 0 is
    // therefore stored as 1, and readers subtract one again.
    m_slots[s] = static_cast<uint32_t>(i + 1);
  }
}

// Linear probing: starts at the slot given by the key's low bits and walks forward, wrapping at
// the end, until it meets the key or an empty slot. If slot 63 of 64 holds another key, slot 0 is
// tried next. A result of 0 means that the key is not in the table, or that it was stored without
// flags; callers cannot tell the two apart.
uint32_t Lexicon::flags(uint64_t key) const {
  if (m_slots.empty()) return 0;
  uint64_t s = key & m_mask;
  while (true) {
    uint32_t i = m_slots[s];
    // An empty slot proves that the key is absent, because an insert takes the first free slot on
    // this same path and entries are not removed one by one. Deleting by clearing a slot would
    // break that and hide keys placed further along.
    if (i == 0) return 0;
    // Compares the full 64-bit key, since different keys can share a slot. Two phrases with the
    // same full hash would share one entry, as there is no text left to tell them apart.
    if (m_keys[i - 1] == key) return m_flags[i - 1];
    s = (s + 1) & m_mask;
  }
}

// Adds a key or, if it is already there, ORs the new flags into its entry. This keeps each key
// added here unique in m_keys and lets a word from several lists carry the flags of all of them,
// whatever order the lists are loaded in.
void Lexicon::add_hash(uint64_t key, uint32_t flags) {
  if (!m_slots.empty()) {
    uint64_t s = key & m_mask;
    while (m_slots[s] != 0) {
      uint32_t i = m_slots[s];
      if (m_keys[i - 1] == key) {
        // Flags only accumulate; a later add cannot take a bit away.
        m_flags[i - 1] |= flags;
        return;
      }
      s = (s + 1) & m_mask;
    }
  }
  m_keys.push_back(key);
  m_flags.push_back(flags);
  // Keeps the table at most half full, which keeps probe runs short and guarantees the empty slot
  // that ends each search. The first key makes 2 > 0 and creates 64 slots; 32 keys still fit, as
  // 64 > 64 is false; the 33rd makes 66 > 64 and doubles the table to 128.
  if (m_keys.size() * 2 > m_slots.size()) {
    // The new key is already in m_keys, so the rebuild places it along with the rest. Placing it
    // again after this call would give it two slots.
    rehash(std::max<size_t>(64, m_slots.size() * 2));
  } else {
    uint64_t s = key & m_mask;
    while (m_slots[s] != 0) s = (s + 1) & m_mask;
    // The new entry is the last one, at index size - 1, so its slot value of index plus one is
    // just the size.
    m_slots[s] = static_cast<uint32_t>(m_keys.size());
  }
}

// Returns a copy ordered by key, so the result depends on the contents and not on the order in
// which the lists were loaded. The table itself keeps its insertion order, which m_slots refers to
// by index.
std::vector<std::pair<uint64_t, uint32_t>> Lexicon::sorted_entries() const {
  std::vector<std::pair<uint64_t, uint32_t>> out;
  out.reserve(m_keys.size());
  for (size_t i = 0; i < m_keys.size(); ++i) out.emplace_back(m_keys[i], m_flags[i]);
  std::sort(out.begin(), out.end());
  return out;
}

// Replaces the whole contents. The two vectors must have the same length, with flags[i] belonging
// to keys[i]. Nothing is merged here: if a key came twice, both copies would take a slot and
// flags() would return the earlier one. The index does not depend on the keys being sorted.
void Lexicon::assign_sorted(std::vector<uint64_t> keys, std::vector<uint32_t> flags) {
  m_keys = std::move(keys);
  m_flags = std::move(flags);
  // Finds the smallest power of two, from 64 up, that leaves the table at most half full, the same
  // limit that add_hash keeps. For 100 keys it goes 64, 128, 256 and stops, since 256 is not below
  // 200.
  size_t cap = 64;
  while (cap < m_keys.size() * 2) cap <<= 1;
  rehash(cap);
}

// Counts reserved capacity, not just the elements in use, so the spare room left by growing
// vectors is included. The Lexicon object itself is not.
size_t Lexicon::memory_bytes() const {
  return m_keys.capacity() * sizeof(uint64_t) + m_flags.capacity() * sizeof(uint32_t) +
         m_slots.capacity() * sizeof(uint32_t);
}

// Splits the phrase into tokens and lower-cases each one, so the key does not depend on the
// capitals in the source list. Only the phrase as a whole is stored: adding "New Zealand" gives no
// flag to "new" or "zealand" alone.
void Lexicon::add(std::u32string_view phrase, uint32_t flags) {
  std::vector<Token> toks = tokenize(phrase);
  // The phrase loop in FeatureExtractor::extract stops at kMaxPhrase tokens, so a longer entry
  // could never be matched there. It is dropped without an error, as is a phrase that yields no
  // tokens.
  if (toks.empty() || toks.size() > kMaxPhrase) return;
  std::vector<std::u32string> low;
  low.reserve(toks.size());
  for (const auto& t : toks) low.push_back(lower(t.text));
  add_hash(phrase_hash(low, 0, low.size()), flags);
  // Lookups also try a word without its final dot ("Inc." -> "inc"), so store that form too.
  if (low.size() == 1 && low[0].size() > 1 && low[0].back() == U'.') {
    // Removes one dot only, so a word such as "l.l.c." becomes "l.l.c" and not "llc". The length
    // test above keeps a lone "." from turning into an empty string with an entry of its own.
    low[0].pop_back();
    add_hash(hash_u32(low[0]), flags);
  }
}

namespace {

// Written without dots: for "Mr." FeatureExtractor::word_flags first tries "mr." and, if that is
// unknown, "mr". Some words, such as "agent", "trustee" and "director", are also in kRoles and get
// both flags. The feature code looks for either flag up to three tokens to the left of a word.
const std::vector<std::u32string_view> kTitles = {U"mr",
                                                  U"mrs",
                                                  U"ms",
                                                  U"miss",
                                                  U"dr",
                                                  U"doctor",
                                                  U"prof",
                                                  U"professor",
                                                  U"hon",
                                                  U"honorable",
                                                  U"honourable",
                                                  U"judge",
                                                  U"justice",
                                                  U"magistrate",
                                                  U"chief",
                                                  U"sir",
                                                  U"dame",
                                                  U"lord",
                                                  U"lady",
                                                  U"rev",
                                                  U"reverend",
                                                  U"father",
                                                  U"sister",
                                                  U"senator",
                                                  U"sen",
                                                  U"rep",
                                                  U"representative",
                                                  U"governor",
                                                  U"gov",
                                                  U"president",
                                                  U"mayor",
                                                  U"officer",
                                                  U"detective",
                                                  U"sergeant",
                                                  U"sgt",
                                                  U"lt",
                                                  U"lieutenant",
                                                  U"capt",
                                                  U"captain",
                                                  U"col",
                                                  U"colonel",
                                                  U"gen",
                                                  U"general",
                                                  U"attorney",
                                                  U"counsel",
                                                  U"messrs",
                                                  U"mx",
                                                  U"deputy",
                                                  U"agent",
                                                  U"trooper",
                                                  U"commissioner",
                                                  U"secretary",
                                                  U"chairman",
                                                  U"chairwoman",
                                                  U"director",
                                                  U"ceo",
                                                  U"witness",
                                                  U"juror",
                                                  U"clerk",
                                                  U"notary",
                                                  U"trustee",
                                                  U"executor",
                                                  U"executrix",
                                                  U"administrator",
                                                  U"guardian",
                                                  U"dear"};

// Matching is on whole words with no stemming, so a plural needs its own entry, as with
// "plaintiff" and "plaintiffs". Words such as "bank", "company" and "party" are also in kOrgWords
// and carry both flags, which leaves it to the model's weights to choose between the party in a
// contract and part of an organisation's name.
const std::vector<std::u32string_view> kRoles = {U"plaintiff",    U"plaintiffs",      U"defendant",
                                                 U"defendants",   U"appellant",       U"appellants",
                                                 U"appellee",     U"appellees",       U"petitioner",
                                                 U"petitioners",  U"respondent",      U"respondents",
                                                 U"claimant",     U"claimants",       U"movant",
                                                 U"debtor",       U"debtors",         U"creditor",
                                                 U"creditors",    U"borrower",        U"borrowers",
                                                 U"lender",       U"lenders",         U"guarantor",
                                                 U"guarantors",   U"landlord",        U"tenant",
                                                 U"lessor",       U"lessee",          U"licensor",
                                                 U"licensee",     U"buyer",           U"seller",
                                                 U"purchaser",    U"vendor",          U"employer",
                                                 U"employee",     U"contractor",      U"subcontractor",
                                                 U"owner",        U"mortgagor",       U"mortgagee",
                                                 U"grantor",      U"grantee",         U"assignor",
                                                 U"assignee",     U"beneficiary",     U"intervenor",
                                                 U"garnishee",    U"cross-defendant", U"counter-plaintiff",
                                                 U"third-party",  U"party",           U"parties",
                                                 U"obligor",      U"obligee",         U"pledgor",
                                                 U"pledgee",      U"issuer",          U"holder",
                                                 U"holders",      U"administrative",  U"collateral",
                                                 U"servicer",     U"arranger",        U"syndication",
                                                 U"escrow",       U"decedent",        U"testator",
                                                 U"settlor",      U"insured",         U"insurer",
                                                 U"victim",       U"complainant",     U"accused",
                                                 U"relator",      U"consultant",      U"customer",
                                                 U"supplier",     U"manufacturer",    U"distributor",
                                                 U"franchisor",   U"franchisee",      U"investor",
                                                 U"shareholder",  U"member",          U"manager",
                                                 U"partner",      U"company",         U"corporation",
                                                 U"bank",         U"agent",           U"trustee",
                                                 U"executive",    U"officer",         U"director",
                                                 U"counterparty", U"subsidiary",      U"parent"};

// A word listed twice, such as "energy" or "realty", changes nothing in the lexicon, because
// add_hash ORs the same bit into the same entry. "court" is also in kLocWords and gets both flags.
const std::vector<std::u32string_view> kOrgWords = {U"bank",          U"bancorp",       U"university",
                                                    U"college",       U"school",        U"institute",
                                                    U"hospital",      U"association",   U"society",
                                                    U"foundation",    U"trust",         U"fund",
                                                    U"group",         U"holdings",      U"partners",
                                                    U"partnership",   U"capital",       U"ventures",
                                                    U"investments",   U"industries",    U"enterprises",
                                                    U"systems",       U"technologies",  U"solutions",
                                                    U"services",      U"international", U"insurance",
                                                    U"financial",     U"securities",    U"management",
                                                    U"associates",    U"consulting",    U"council",
                                                    U"committee",     U"commission",    U"department",
                                                    U"agency",        U"authority",     U"board",
                                                    U"bureau",        U"office",        U"ministry",
                                                    U"court",         U"church",        U"club",
                                                    U"union",         U"federation",    U"network",
                                                    U"media",         U"energy",        U"pharmaceuticals",
                                                    U"labs",          U"laboratories",  U"motors",
                                                    U"airlines",      U"realty",        U"properties",
                                                    U"development",   U"construction",  U"communications",
                                                    U"national",      U"federal",       U"mutual",
                                                    U"credit",        U"savings",       U"medical",
                                                    U"center",        U"centre",        U"clinic",
                                                    U"press",         U"publishing",    U"news",
                                                    U"times",         U"company",       U"corporation",
                                                    U"incorporated",  U"limited",       U"law",
                                                    U"firm",          U"lawyers",       U"attorneys",
                                                    U"brothers",      U"bros",          U"sons",
                                                    U"electric",      U"energy",        U"oil",
                                                    U"gas",           U"mining",        U"steel",
                                                    U"foods",         U"trading",       U"logistics",
                                                    U"health",        U"healthcare",    U"life",
                                                    U"realty",        U"hotel",         U"resorts",
                                                    U"entertainment", U"studios",       U"records",
                                                    U"police",        U"army",          U"navy",
                                                    U"party",         U"congress",      U"senate",
                                                    U"parliament",    U"government",    U"corp",
                                                    U"inc",           U"ltd",           U"administration",
                                                    U"division",      U"defender",      U"commissioners",
                                                    U"trustees",      U"offices"};

// Capitals are kept here for callers of builtin_countries; add() lower-cases its own copy.
// Continents and regions at the end of the list get the same kCountry flag as the countries. A
// name shared with another list, such as "Georgia" when it is also loaded as a state, ends up with
// the flags of both.
const std::vector<std::u32string_view> kCountries = {U"United States",
                                                     U"United States of America",
                                                     U"USA",
                                                     U"U.S.",
                                                     U"U.S.A.",
                                                     U"America",
                                                     U"Canada",
                                                     U"Mexico",
                                                     U"United Kingdom",
                                                     U"U.K.",
                                                     U"UK",
                                                     U"England",
                                                     U"Scotland",
                                                     U"Wales",
                                                     U"Ireland",
                                                     U"Northern Ireland",
                                                     U"France",
                                                     U"Germany",
                                                     U"Italy",
                                                     U"Spain",
                                                     U"Portugal",
                                                     U"Netherlands",
                                                     U"Belgium",
                                                     U"Luxembourg",
                                                     U"Switzerland",
                                                     U"Austria",
                                                     U"Sweden",
                                                     U"Norway",
                                                     U"Denmark",
                                                     U"Finland",
                                                     U"Iceland",
                                                     U"Poland",
                                                     U"Czech Republic",
                                                     U"Slovakia",
                                                     U"Hungary",
                                                     U"Romania",
                                                     U"Bulgaria",
                                                     U"Greece",
                                                     U"Turkey",
                                                     U"Russia",
                                                     U"Ukraine",
                                                     U"Belarus",
                                                     U"Israel",
                                                     U"Egypt",
                                                     U"Saudi Arabia",
                                                     U"United Arab Emirates",
                                                     U"Qatar",
                                                     U"Kuwait",
                                                     U"Iran",
                                                     U"Iraq",
                                                     U"Syria",
                                                     U"Lebanon",
                                                     U"Jordan",
                                                     U"India",
                                                     U"Pakistan",
                                                     U"Bangladesh",
                                                     U"China",
                                                     U"Japan",
                                                     U"Korea",
                                                     U"South Korea",
                                                     U"North Korea",
                                                     U"Taiwan",
                                                     U"Hong Kong",
                                                     U"Singapore",
                                                     U"Malaysia",
                                                     U"Indonesia",
                                                     U"Thailand",
                                                     U"Vietnam",
                                                     U"Philippines",
                                                     U"Australia",
                                                     U"New Zealand",
                                                     U"Brazil",
                                                     U"Argentina",
                                                     U"Chile",
                                                     U"Peru",
                                                     U"Colombia",
                                                     U"Venezuela",
                                                     U"Ecuador",
                                                     U"Bolivia",
                                                     U"Uruguay",
                                                     U"Paraguay",
                                                     U"Cuba",
                                                     U"Jamaica",
                                                     U"Haiti",
                                                     U"Dominican Republic",
                                                     U"Puerto Rico",
                                                     U"Panama",
                                                     U"Costa Rica",
                                                     U"Guatemala",
                                                     U"Honduras",
                                                     U"El Salvador",
                                                     U"Nicaragua",
                                                     U"South Africa",
                                                     U"Nigeria",
                                                     U"Kenya",
                                                     U"Ethiopia",
                                                     U"Ghana",
                                                     U"Morocco",
                                                     U"Algeria",
                                                     U"Tunisia",
                                                     U"Libya",
                                                     U"Sudan",
                                                     U"Afghanistan",
                                                     U"Cayman Islands",
                                                     U"Bermuda",
                                                     U"Bahamas",
                                                     U"British Virgin Islands",
                                                     U"Cyprus",
                                                     U"Malta",
                                                     U"Monaco",
                                                     U"Liechtenstein",
                                                     U"Estonia",
                                                     U"Latvia",
                                                     U"Lithuania",
                                                     U"Serbia",
                                                     U"Croatia",
                                                     U"Slovenia",
                                                     U"Bosnia",
                                                     U"Albania",
                                                     U"Georgia",
                                                     U"Armenia",
                                                     U"Azerbaijan",
                                                     U"Kazakhstan",
                                                     U"Europe",
                                                     U"Asia",
                                                     U"Africa",
                                                     U"North America",
                                                     U"South America",
                                                     U"Latin America",
                                                     U"Middle East",
                                                     U"Caribbean",
                                                     U"Scandinavia"};

// Religions and political parties share the flag with nationalities. "new yorker" is the one entry
// of two words, so it is found through the phrase loop of FeatureExtractor::extract, which tests
// kNationality along with the place flags, and not through a single-word lookup.
const std::vector<std::u32string_view> kNationalities = {
    U"american",    U"canadian",  U"mexican",    U"british",     U"english",   U"scottish",    U"welsh",
    U"irish",       U"french",    U"german",     U"italian",     U"spanish",   U"portuguese",  U"dutch",
    U"belgian",     U"swiss",     U"austrian",   U"swedish",     U"norwegian", U"danish",      U"finnish",
    U"polish",      U"czech",     U"hungarian",  U"romanian",    U"greek",     U"turkish",     U"russian",
    U"ukrainian",   U"israeli",   U"egyptian",   U"saudi",       U"iranian",   U"iraqi",       U"syrian",
    U"indian",      U"pakistani", U"chinese",    U"japanese",    U"korean",    U"taiwanese",   U"vietnamese",
    U"thai",        U"filipino",  U"australian", U"brazilian",   U"argentine", U"argentinian", U"chilean",
    U"peruvian",    U"colombian", U"venezuelan", U"cuban",       U"jamaican",  U"haitian",     U"nigerian",
    U"kenyan",      U"african",   U"european",   U"asian",       U"latino",    U"hispanic",    U"jewish",
    U"muslim",      U"christian", U"catholic",   U"protestant",  U"democrat",  U"democratic",  U"republican",
    U"arab",        U"persian",   U"kurdish",    U"palestinian", U"lebanese",  U"moroccan",    U"texan",
    U"californian", U"new yorker"};

// "may" is also in kFunctionWords, so it carries both flags and only the context can tell the
// month from the verb. Short forms are listed without a dot; a lookup of "Sept." reaches "sept"
// once the dotted form is not found.
const std::vector<std::u32string_view> kCalendarWords = {
    U"january",   U"february", U"march",     U"april",    U"may",    U"june",     U"july",  U"august",
    U"september", U"october",  U"november",  U"december", U"jan",    U"feb",      U"mar",   U"apr",
    U"jun",       U"jul",      U"aug",       U"sep",      U"sept",   U"oct",      U"nov",   U"dec",
    U"monday",    U"tuesday",  U"wednesday", U"thursday", U"friday", U"saturday", U"sunday"};

// Holds both the words that follow a name ("street", "county") and those that come before it
// ("lake", "mount", "north"). The flag does not say which, so position has to come from the
// features of the neighbouring words.
const std::vector<std::u32string_view> kLocWords = {
    U"street",   U"st",       U"avenue",   U"ave",      U"road",      U"rd",       U"boulevard", U"blvd",
    U"lane",     U"drive",    U"court",    U"place",    U"way",       U"highway",  U"county",    U"city",
    U"town",     U"township", U"village",  U"borough",  U"parish",    U"district", U"state",     U"commonwealth",
    U"province", U"river",    U"lake",     U"mountain", U"mountains", U"mount",    U"mt",        U"island",
    U"islands",  U"valley",   U"bay",      U"beach",    U"park",      U"square",   U"north",     U"south",
    U"east",     U"west",     U"northern", U"southern", U"eastern",   U"western",  U"central",   U"region",
    U"coast",    U"harbor",   U"port",     U"heights",  U"hills",     U"falls",    U"springs",   U"gulf",
    U"ocean",    U"sea",      U"canyon"};

// These feed the cue on the right of a name, which looks up to three tokens ahead: in "Roe , Jr."
// the suffix stands two tokens after "Roe", past the comma. "md" is also a state code and gets
// both flags.
const std::vector<std::u32string_view> kNameSuffixes = {U"jr",  U"sr",      U"ii",  U"iii", U"iv",
                                                        U"esq", U"esquire", U"phd", U"md",  U"cpa"};

// The flag is part of name_signature, so for a word that is also on a name list the model sees the
// combination as one value, and not only the separate flags.
const std::vector<std::u32string_view> kFunctionWords = {
    U"the",  U"a",      U"an",      U"of",      U"and",     U"or",      U"in",     U"on",    U"at",
    U"to",   U"for",    U"by",      U"with",    U"from",    U"as",      U"is",     U"was",   U"be",
    U"been", U"are",    U"were",    U"that",    U"this",    U"these",   U"those",  U"which", U"who",
    U"whom", U"its",    U"his",     U"her",     U"their",   U"our",     U"your",   U"my",    U"it",
    U"he",   U"she",    U"they",    U"we",      U"you",     U"i",       U"not",    U"no",    U"any",
    U"all",  U"each",   U"such",    U"other",   U"shall",   U"will",    U"may",    U"must",  U"under",
    U"upon", U"into",   U"between", U"among",   U"against", U"after",   U"before", U"if",    U"than",
    U"then", U"hereby", U"herein",  U"thereof", U"hereof",  U"whereas", U"v",      U"vs"};

// Keys are lower-case, so the preposition "in" and the code "IN" share one entry, which has both
// kFunctionWord and kStateCode. The feature code gets the difference back by pairing each flag
// with whether the word starts with a capital.
const std::vector<std::u32string_view> kStateCodes = {
    U"al", U"ak", U"az", U"ar", U"ca", U"co", U"ct", U"de", U"dc", U"fl", U"ga", U"hi", U"id",
    U"il", U"in", U"ia", U"ks", U"ky", U"la", U"me", U"md", U"ma", U"mi", U"mn", U"ms", U"mo",
    U"mt", U"ne", U"nv", U"nh", U"nj", U"nm", U"ny", U"nc", U"nd", U"oh", U"ok", U"or", U"pa",
    U"ri", U"sc", U"sd", U"tn", U"tx", U"ut", U"vt", U"va", U"wa", U"wv", U"wi", U"wy"};

// Throws if the file cannot be opened, so a missing list stops the build instead of giving a
// smaller lexicon. Blank lines are returned as empty strings, and each caller has to skip them
// before it looks at the first character.
std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    // getline removes only the "\n". With Windows line endings the "\r" would stay on the last
    // column and become part of the name or number read from it.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

}  // namespace

// This and the two functions below return references to constants that live as long as the
// program, so callers need no copy. They must not be called while another source file's globals
// are being initialised, because the lists may not be constructed yet.
const std::vector<std::u32string_view>& builtin_roles() { return kRoles; }
const std::vector<std::u32string_view>& builtin_countries() { return kCountries; }
// Gives the list as written, with its repeated words, unlike the lexicon, where repeats merge into
// one entry.
const std::vector<std::u32string_view>& builtin_org_words() { return kOrgWords; }

// Each list sets its own bit, and a word on several lists collects them all: "ms" ends with kTitle
// and kStateCode, "mt" with kLocWord and kStateCode. The calls may run in any order, since the
// flags are only ORed together.
void Lexicon::add_builtin_lists() {
  for (auto w : kTitles) add(w, kTitle);
  for (auto w : kRoles) add(w, kRole);
  for (auto w : kOrgWords) add(w, kOrgWord);
  for (auto w : kCountries) add(w, kCountry);
  for (auto w : kNationalities) add(w, kNationality);
  for (auto w : kCalendarWords) add(w, kCalendar);
  for (auto w : kLocWords) add(w, kLocWord);
  for (auto w : kNameSuffixes) add(w, kSuffixName);
  for (auto w : kFunctionWords) add(w, kFunctionWord);
  for (auto w : kStateCodes) add(w, kStateCode);
}

// Takes the word list as a separate path and looks for the other files under fixed names in dir. A
// file that cannot be opened or a count that is not a number throws out of this function, so the
// caller gets either a full lexicon or none.
Lexicon build_lexicon(const std::string& dir, const std::string& words_file) {
  Lexicon lex;
  // Ordinary words first: legal forms that are also common words ("as", "company") are
  // left out of the legal-form list below, where they would fire on every sentence.
  for (const auto& line : read_lines(words_file)) {
    // The empty test also guards w[0] below. Words with an apostrophe, such as possessives and
    // contractions, are left out. Unlike the other files, this one may not have "#" comments: such
    // a line would be stored as a word.
    if (line.empty() || line.find('\'') != std::string::npos) continue;
    std::u32string w = to_u32(line);
    // Has to be read before lower() removes the capital, which is the only sign of a proper word
    // in this file. If both "march" and "March" are listed, they share one key and the entry gets
    // both flags.
    bool capitalised = is_upper(w[0]);
    // Hashes the line as one word and skips the tokenizer, so a line is stored whole even where
    // add() would split it, and no second form without a final dot is added.
    lex.add_hash(hash_u32(lower(w)), capitalised ? kProperWord : kOrdinaryWord);
  }
  size_t rank = 0;
  for (const auto& line : read_lines(dir + "/us_census_1990_surnames.txt")) {
    if (line.empty() || line[0] == '#') continue;
    // The order of the file matters: ranks 0 to 2999, the first 3000 names, also get kSurnameTop.
    // Sorting the file by name would give that flag to the wrong entries without any error.
    uint32_t f = kSurname | (rank < 3000 ? kSurnameTop : 0u);
    // Counted after the skip above, so comments and blank lines do not use up a rank.
    ++rank;
    lex.add(to_u32(line), f);
  }
  {
    bool header = true;
    for (const auto& line : read_lines(dir + "/us_ssa_first_names.tsv")) {
      if (line.empty() || line[0] == '#') continue;
      if (header) {
        // The header is the first line that is neither blank nor a comment, so notes may stand
        // above it. A file without a header would lose its first entry here. The two place files
        // and the legal forms are read in the same way.
        header = false;
        continue;
      }
      auto parts = split(line, '\t');
      if (parts.size() < 3) continue;
      // Adds the counts in the second and third columns, so a name given to both sexes is judged
      // by its total. stol throws on text that does not start with a number, which ends the whole
      // build.
      long total = std::stol(parts[1]) + std::stol(parts[2]);
      if (total < 300) continue;
      // Counts of 200 and 99 make 299 and are skipped above, while 200 and 100 make 300 and are
      // kept. From a total of 50000 the name also gets kFirstNameTop on top of kFirstName.
      lex.add(to_u32(parts[0]), kFirstName | (total >= 50000 ? kFirstNameTop : 0u));
    }
  }
  {
    bool header = true;
    for (const auto& line : read_lines(dir + "/geonames_us_places.tsv")) {
      if (line.empty() || line[0] == '#') continue;
      if (header) {
        header = false;
        continue;
      }
      auto parts = split(line, '\t');
      if (parts.size() < 2) continue;
      // A type other than "state" or "county" counts as a place, so a misspelt type does not fail
      // but turns into kUsPlace.
      uint32_t f = parts[0] == "state" ? kUsState : parts[0] == "county" ? kUsCounty : kUsPlace;
      // A name that occurs as a state and also as a town, such as "New York", collects both flags
      // in one entry. Names of several words are found only by the phrase loop in
      // FeatureExtractor::extract.
      lex.add(to_u32(parts[1]), f);
    }
  }
  {
    bool header = true;
    for (const auto& line : read_lines(dir + "/geonames_world_cities.tsv")) {
      if (line.empty() || line[0] == '#') continue;
      if (header) {
        header = false;
        continue;
      }
      auto parts = split(line, '\t');
      // Leaves out names of one or two bytes, which would otherwise flag common short words as
      // cities. The length is taken before to_u32, so it counts bytes and not letters.
      if (parts.empty() || parts[0].size() < 3) continue;
      lex.add(to_u32(parts[0]), kWorldCity);
    }
  }
  {
    bool header = true;
    // Forms that stay on the list although they may be ordinary words. They are compared with the
    // column exactly as it stands in the file, capitals and dots included, which is why "co" and
    // "co." both appear.
    static const std::vector<std::string> keep = {"company", "corporation", "incorporated", "limited", "co", "co."};
    for (const auto& line : read_lines(dir + "/company_legal_forms.tsv")) {
      if (line.empty() || line[0] == '#') continue;
      if (header) {
        header = false;
        continue;
      }
      auto parts = split(line, '\t');
      if (parts.size() < 2) continue;
      std::u32string term = to_u32(parts[1]);
      std::u32string bare;
      for (char32_t c : term)
        if (c != U'.') bare.push_back(c);
      // Tests the form without dots, so "a.s." is judged as "as". This works only because the
      // first loop has already set kOrdinaryWord. A form with fewer than two characters left
      // counts as common too, as a single letter would match initials and list markers.
      bool common = (lex.word_flags(bare) & kOrdinaryWord) || bare.size() < 2;
      // With "as" in the word list, the term "as" is common and not in keep, so it is dropped.
      // "limited" is common as well but is found in keep and goes on to be added.
      if (common && std::find(keep.begin(), keep.end(), parts[1]) == keep.end()) continue;
      lex.add(term, kLegalForm);
      // Stores the spelling without dots next to the dotted one, so "l.l.c." also matches "llc".
      // add() alone would not do this, since it removes only a final dot. A form of several words
      // is stored just as the file has it.
      if (bare != term && bare.find(U' ') == std::u32string::npos) lex.add(bare, kLegalForm);
    }
    // These skip the ordinary-word test above, so "PC" or "Inc" is flagged even if the word list
    // contains it. Dotted and plain spellings are listed separately because add() does not remove
    // the inner dots: "P.C." does not produce "pc".
    for (auto w : {U"LLC",   U"L.L.C.",    U"LLP",   U"L.L.P.", U"P.C.", U"PC",   U"PLLC",     U"P.A.",   U"N.A.",
                   U"Inc.",  U"Inc",       U"Corp.", U"Corp",   U"Ltd.", U"Ltd",  U"LP",       U"L.P.",   U"PLC",
                   U"GmbH",  U"S.A.",      U"AG",    U"N.V.",   U"B.V.", U"P.L.", U"P.L.L.C.", U"L.P.A.", U"S.C.",
                   U"Chtd.", U"Chartered", U"P.S.",  U"A.P.C.", U"APC",  U"APLC", U"LLLP",     U"L.C."})
      lex.add(w, kLegalForm);
  }
  // Adds to the entries made from the files and replaces none of them: a surname that is also a
  // title, such as "judge", would keep kSurname and gain kTitle.
  lex.add_builtin_lists();
  return lex;
}

}  // namespace velmora::ner
