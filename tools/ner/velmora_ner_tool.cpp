// Builds and evaluates the built-in name recogniser's model.
//
//   velmora-ner-tool train --data DIR --words FILE --out MODEL [--epochs N] [--generated N]
//   velmora-ner-tool eval  --data DIR --model MODEL
//   velmora-ner-tool tag   [--model MODEL] < text      (prints the entities found)
//
// DIR is the folder with corpora/ and gazetteers/; FILE an ordinary-word list (one a line).
// Training uses one thread and fixed seeds: the same inputs give the same model bytes.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "corpus.h"
#include "ner/builtin_recognizer.h"
#include "util/text.h"

using namespace velmora::ner;

namespace {

constexpr const char* kModelId = "velmora-ner-en";
constexpr const char* kModelVersion = "1.0";
// Training, calibration and test sentences all come from the same generator, so the three seeds
// must stay different: with equal seeds the scores would be measured on sentences the model was
// trained on.
constexpr uint64_t kTrainSeed = 11;
constexpr uint64_t kDevSeed = 22;
constexpr uint64_t kTestSeed = 33;

struct Args {
  std::map<std::string, std::string> kv;
  // The default stands in only for an option that was not given. One given with an empty value
  // comes back empty, which train and eval treat as missing for their required options.
  std::string get(const std::string& k, const std::string& def = "") const {
    auto it = kv.find(k);
    return it == kv.end() ? def : it->second;
  }
};

// Reads options as name and value pairs starting at index from. A last name without a value is
// left out: for "--data d --out" only data is stored, and train then reports that --out is needed.
// When an option is repeated, the later value wins.
Args parse_args(int argc, char** argv, int from) {
  Args a;
  for (int i = from; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    // A pair whose first word lacks the leading dashes is skipped whole, value included.
    if (k.rfind("--", 0) == 0) a.kv[k.substr(2)] = argv[i + 1];
  }
  return a;
}

// Takes the source by value so that temporaries and moved vectors hand over their sentences
// without copying the words.
void append(std::vector<LabeledSentence>& to, std::vector<LabeledSentence> from) {
  for (auto& s : from) to.push_back(std::move(s));
}

// Wikigold is split by sentence number: every tenth sentence is held out for calibration
// and evaluation.
void split_wikigold(const std::string& data, std::vector<LabeledSentence>& train, std::vector<LabeledSentence>* dev) {
  // Both train and eval split through this function, so they agree on which sentences are held
  // out. Of 25 sentences, numbers 0, 10 and 20 go to dev and the other 22 to train; a null dev
  // discards the held-out ones.
  auto all = read_conll(data + "/corpora/wikigold/data/wikigold.conll.txt");
  for (size_t i = 0; i < all.size(); ++i) {
    if (i % 10 == 0) {
      if (dev) dev->push_back(std::move(all[i]));
    } else {
      train.push_back(std::move(all[i]));
    }
  }
}

// True positives, false positives and false negatives, counted in whole spans and not in words.
// Gold spans number tp + fn and predicted spans tp + fp.
struct Counts {
  size_t tp = 0, fp = 0, fn = 0;
};

struct ScoredPrediction {
  double score;
  bool correct;
};

// Both arrays are indexed by class number. Each predicted span adds one entry to scored and one to
// either tp or fp, so scored[c] holds tp + fp entries; missed gold spans appear only in fn.
struct EvalResult {
  Counts by_class[kNumClasses];
  std::vector<ScoredPrediction> scored[kNumClasses];
};

// Formats a span for the error listing, with its words joined by single spaces. The order of
// kNames must follow the class numbers, as must the table in print_table.
std::string span_string(const std::vector<std::u32string>& words, const TagSpan& s) {
  static const char* kNames[] = {"PER", "ORG", "LOC"};
  std::u32string t;
  for (uint32_t k = s.begin; k < s.end; ++k) {
    if (k > s.begin) t.push_back(U' ');
    t += words[k];
  }
  return std::string(kNames[s.cls]) + ":" + velmora::to_utf8(t);
}

// Counts a prediction as right only if begin, end and class all equal those of a gold span. A near
// miss therefore costs twice: gold ORG over words 2 to 5 predicted as LOC over the same words adds
// one fp to LOC and one fn to ORG.
EvalResult evaluate(const BuiltinRecognizer& rec, const std::vector<LabeledSentence>& data,
                    const std::vector<std::u32string>& drop, bool show_errors = false) {
  EvalResult r;
  // Documents are tagged whole, as the recogniser sees a document in use.
  size_t i = 0;
  // Sentences of one document must stand next to each other, since a document is a run of equal
  // doc values. With doc values 7, 7, 9 the first pass takes i = 0 to j = 2 and the second takes
  // the last sentence alone.
  while (i < data.size()) {
    size_t j = i;
    std::vector<std::vector<std::u32string>> doc;
    while (j < data.size() && data[j].doc == data[i].doc) doc.push_back(data[j++].words);
    const auto found = rec.predict_document(doc);
    for (size_t k = i; k < j; ++k) {
      const auto& s = data[k];
      std::vector<TagSpan> gold = s.spans;
      std::vector<TagSpan> pred;
      // TagSpan carries no score, so scores are kept aside by span bounds and looked up again
      // after drop_terms has thinned the predictions.
      std::map<std::pair<uint32_t, uint32_t>, double> score_of;
      // Results are numbered from the start of the document while k counts through all the data,
      // hence k - i.
      for (const auto& e : found[k - i]) {
        pred.push_back({e.begin, e.end, static_cast<int>(e.cls)});
        score_of[{e.begin, e.end}] = e.score;
      }
      // The terms must go from both lists: dropped from gold alone they would turn into false
      // positives, from predictions alone into misses.
      if (!drop.empty()) {
        drop_terms(gold, s.words, drop);
        drop_terms(pred, s.words, drop);
      }
      auto same = [](const TagSpan& a, const TagSpan& b) {
        return a.begin == b.begin && a.end == b.end && a.cls == b.cls;
      };
      for (const auto& p : pred) {
        bool ok = std::any_of(gold.begin(), gold.end(), [&](const TagSpan& g) { return same(g, p); });
        (ok ? r.by_class[p.cls].tp : r.by_class[p.cls].fp)++;
        if (!ok && show_errors)
          std::printf("  FP %s (%.2f)\n", span_string(s.words, p).c_str(), score_of[{p.begin, p.end}]);
        r.scored[p.cls].push_back({score_of[{p.begin, p.end}], ok});
      }
      for (const auto& g : gold)
        if (!std::any_of(pred.begin(), pred.end(), [&](const TagSpan& p) { return same(g, p); })) {
          r.by_class[g.cls].fn++;
          if (show_errors) std::printf("  FN %s\n", span_string(s.words, g).c_str());
        }
    }
    i = j;
  }
  return r;
}

// Average precision when predictions are ranked by score: what the model's own confidence
// buys over a fixed confidence (which ranks nothing, so its value is the plain precision).
double average_precision(std::vector<ScoredPrediction> v) {
  // The stable sort keeps equal scores in input order, so ties cannot change the result between
  // runs.
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
  size_t total = std::count_if(v.begin(), v.end(), [](const auto& x) { return x.correct; });
  if (total == 0) return 0.0;
  double ap = 0.0;
  size_t hits = 0;
  // Adds the precision at the rank of each correct prediction. For right, wrong, right this gives
  // (1/1 + 2/3) / 2 = 0.833, against a plain precision of 0.667. The divisor is the number of
  // correct predictions, so missed gold spans do not lower it.
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i].correct) ap += static_cast<double>(++hits) / static_cast<double>(i + 1);
  return ap / static_cast<double>(total);
}

void print_table(const char* title, const EvalResult& r) {
  static const char* kNames[] = {"PERSON", "ORG", "LOC"};
  std::printf("\n%s\n", title);
  std::printf("%-8s %9s %9s %9s %7s %7s %7s   %s\n", "label", "precision", "recall", "f1", "gold", "pred", "correct",
              "AP(score) vs fixed");
  Counts all;
  for (int c = 0; c < kNumClasses; ++c) {
    const Counts& k = r.by_class[c];
    // A class with no predictions or no gold spans prints 0 instead of dividing by zero. With tp
    // 8, fp 2 and fn 8, precision is 0.8, recall 0.5 and f1 0.615.
    double p = k.tp + k.fp ? double(k.tp) / double(k.tp + k.fp) : 0.0;
    double rc = k.tp + k.fn ? double(k.tp) / double(k.tp + k.fn) : 0.0;
    double f = p + rc > 0 ? 2 * p * rc / (p + rc) : 0.0;
    std::printf("%-8s %9.3f %9.3f %9.3f %7zu %7zu %7zu   %.3f vs %.3f\n", kNames[c], p, rc, f, k.tp + k.fn, k.tp + k.fp,
                k.tp, average_precision(r.scored[c]), p);
    all.tp += k.tp;
    all.fp += k.fp;
    all.fn += k.fn;
  }
  // The last row is computed from the summed counts, not by averaging the class rows, so frequent
  // classes weigh more.
  double p = all.tp + all.fp ? double(all.tp) / double(all.tp + all.fp) : 0.0;
  double rc = all.tp + all.fn ? double(all.tp) / double(all.tp + all.fn) : 0.0;
  std::printf("%-8s %9.3f %9.3f %9.3f %7zu %7zu %7zu\n", "all", p, rc, p + rc > 0 ? 2 * p * rc / (p + rc) : 0.0,
              all.tp + all.fn, all.tp + all.fp, all.tp);
}

// Log loss of "this predicted span is right" under the span scores: the temperature that
// minimises it makes the scores honest probabilities on held-out data.
double calibration_loss(const BuiltinRecognizer& rec, const std::vector<LabeledSentence>& dev) {
  EvalResult r = evaluate(rec, dev, {});
  double loss = 0.0;
  size_t n = 0;
  for (int c = 0; c < kNumClasses; ++c)
    for (const auto& s : r.scored[c]) {
      // Clamping keeps the logarithm finite: a wrong span scored 1.0 costs about 13.8 instead of
      // infinity. For comparison, a score of 0.9 costs 0.105 when right and 2.303 when wrong.
      double p = std::clamp(s.score, 1e-6, 1.0 - 1e-6);
      loss -= s.correct ? std::log(p) : std::log(1.0 - p);
      ++n;
    }
  return n ? loss / static_cast<double>(n) : 0.0;
}

int train(const Args& a) {
  const std::string data = a.get("data"), words = a.get("words"), out = a.get("out");
  if (data.empty() || words.empty() || out.empty()) {
    std::fprintf(stderr, "train needs --data, --words and --out\n");
    return 2;
  }
  const int epochs = std::stoi(a.get("epochs", "10"));
  const size_t generated = std::stoul(a.get("generated", "20000"));
  const bool tiny = a.get("tiny", "0") == "1";
  auto t0 = std::chrono::steady_clock::now();

  ModelData model;
  model.id = kModelId;
  model.version = kModelVersion;
  // The lexicon has to be built first, because dropping role spans and extracting features both
  // read it.
  model.lexicon = build_lexicon(data + "/gazetteers", words);
  NameLists lists = load_name_lists(data + "/gazetteers");

  std::vector<LabeledSentence> sents, dev;
  if (tiny) {
    // A few hundred sentences: enough to check that training is repeatable byte for byte.
    auto fin = read_conll(data + "/corpora/SEC-filings/data/train/FIN5.txt");
    // The minimum stops resize from padding a shorter file with empty sentences.
    fin.resize(std::min<size_t>(fin.size(), 200));
    for (auto& s : fin) drop_role_spans(s, model.lexicon);
    append(sents, std::move(fin));
  } else {
    for (const char* f : {"a", "b", "e", "f", "g", "h"})
      append(sents, read_conll(data + "/corpora/BTC/data/" + f + ".conll"));
    append(sents, read_conll(data + "/corpora/WNUT17/data/train/wnut17train.conll"));
    append(sents, read_conll(data + "/corpora/WNUT17/data/dev/emerging.dev.conll"));
    append(sents, read_conll(data + "/corpora/WNUT17/data/test/emerging.test.annotated"));
    std::vector<LabeledSentence> edited;
    split_wikigold(data, edited, &dev);
    auto fin = read_conll(data + "/corpora/SEC-filings/data/train/FIN5.txt");
    for (auto& s : fin) {
      drop_role_spans(s, model.lexicon);
      mark_surnames_after_initials(s);
    }
    // The filings are the only legal text with gold labels: seen several times.
    const int fin_copies = std::stoi(a.get("fin-copies", "3"));
    // The copies are added before the capitals step below, so filings are among the sentences
    // repeated in capitals.
    for (int copy = 0; copy < fin_copies; ++copy)
      for (const auto& sent : fin) edited.push_back(sent);
    // Edited text also seen in capitals, as in captions and headings.
    size_t n_edited = edited.size();
    // The size is fixed before the loop because the loop appends to the same vector; otherwise it
    // would reach its own capitalised sentences. With 10 edited sentences, numbers 0, 4 and 8 are
    // added again, making 13.
    for (size_t i = 0; i < n_edited; i += 4) edited.push_back(upper_cased(edited[i]));
    append(sents, std::move(edited));
  }
  append(sents, generate_legal_sentences(lists, tiny ? 100 : generated, kTrainSeed));
  // In tiny mode these 20 sentences are the whole calibration set, as the wikigold split is not
  // run.
  append(dev, generate_legal_sentences(lists, tiny ? 20 : 300, kDevSeed));

  std::vector<TrainSentence> train_data;
  train_data.reserve(sents.size());
  size_t tokens = 0;
  for (const auto& s : sents) {
    train_data.push_back(to_train(s));
    tokens += s.words.size();
  }
  std::fprintf(stderr, "training on %zu sentences, %zu tokens; lexicon %zu entries\n", train_data.size(), tokens,
               model.lexicon.size());
  FeatureExtractor fx(model.lexicon);
  TrainOptions opt;
  opt.epochs = epochs;
  opt.verbose = true;
  // Pruning is on by default here, unlike in TrainOptions, whose own default is 0. The training
  // seed and minimum feature count keep their defaults.
  opt.prune_below = std::stof(a.get("prune", "0.05"));
  train_perceptron(train_data, fx, opt, model.tagger);
  std::fprintf(stderr, "features kept: %zu\n", model.tagger.table().size());

  // Temperature: a coarse grid, first best wins, so the choice is repeatable.
  ModelData probe = model;
  double best_loss = 1e300;
  float best_t = 1.0f;
  for (float t : {0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f, 8.0f, 12.0f, 16.0f, 24.0f, 32.0f, 48.0f, 64.0f}) {
    probe.tagger.set_temperature(t);
    auto rec = BuiltinRecognizer::from_model(probe);
    double loss = calibration_loss(*rec, dev);
    std::fprintf(stderr, "temperature %.1f: log loss %.4f\n", t, loss);
    // The strict comparison keeps the earlier, lower temperature on a tie: if 4.0 and 6.0 give the
    // same loss, 4.0 stays.
    if (loss < best_loss) {
      best_loss = loss;
      best_t = t;
    }
  }
  // The grid only changed the probe copy, so the chosen temperature has to be set on the model
  // itself before saving.
  model.tagger.set_temperature(best_t);
  save_model(model, out);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::fprintf(stderr, "wrote %s (temperature %.1f) in %.1f s\n", out.c_str(), best_t, secs);
  return 0;
}

int eval(const Args& a) {
  const std::string data = a.get("data"), path = a.get("model", BuiltinRecognizer::default_model_path());
  if (data.empty()) {
    std::fprintf(stderr, "eval needs --data\n");
    return 2;
  }
  auto rec = BuiltinRecognizer::load(path);
  std::printf("model %s\n", rec->model_name().c_str());
  auto fin3 = read_conll(data + "/corpora/SEC-filings/data/test/FIN3.txt");
  print_table("FIN3 (SEC filings, held out), as labelled", evaluate(*rec, fin3, {}));
  print_table("FIN3 without the defined terms \"Borrower\" and \"Lender\" (gold and predictions)",
              evaluate(*rec, fin3, {U"borrower", U"lender"}, a.get("errors") == "fin3"));
  // The training part is filled only because split_wikigold requires it; just the held-out tenth
  // is scored.
  std::vector<LabeledSentence> train_unused, wiki_dev;
  split_wikigold(data, train_unused, &wiki_dev);
  print_table("wikigold, held-out tenth", evaluate(*rec, wiki_dev, {}, a.get("errors") == "wiki"));
  NameLists lists = load_name_lists(data + "/gazetteers");
  auto legal = generate_legal_sentences(lists, 2000, kTestSeed);
  print_table("generated legal sentences (unseen seed; same templates as training)", evaluate(*rec, legal, {}));
  return 0;
}

// Tags text read from standard input and prints one entity a line: start, end, label, score, text.
int tag(const Args& a) {
  auto rec = BuiltinRecognizer::load(a.get("model", BuiltinRecognizer::default_model_path()));
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  const std::u32string text = velmora::to_u32(input);
  // Offsets index the decoded text, so they count code points, not input bytes, and end is
  // exclusive: an accented letter stored as two bytes in UTF-8 advances them by one.
  for (const auto& e : rec->predict(text))
    std::printf("%u\t%u\t%s\t%.3f\t%s\n", e.start, e.end, e.label.c_str(), e.score,
                velmora::to_utf8(text.substr(e.start, e.end - e.start)).c_str());
  return 0;
}

}  // namespace

// Exit codes are 0 for success, 1 for an exception, such as a number option that cannot be parsed,
// and 2 for wrong usage or an unknown mode.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s train|eval [--option value ...]\n", argv[0]);
    return 2;
  }
  try {
    Args a = parse_args(argc, argv, 2);
    if (std::strcmp(argv[1], "train") == 0) return train(a);
    if (std::strcmp(argv[1], "eval") == 0) return eval(a);
    if (std::strcmp(argv[1], "tag") == 0) return tag(a);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "unknown mode %s\n", argv[1]);
  return 2;
}
