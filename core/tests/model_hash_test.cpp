// Trained models must not change under refactoring or speed work: a grid of
// configurations over small deterministic tables is trained, and the model
// document and the prediction bits of every model are hashed and compared
// with the checked-in hashes in model_hashes.txt.
//
// To record new hashes after an intended change of the models, run the test
// with GRAVELWICK_MODEL_HASHES_OUT=<file> and review the differences.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gravelwick/core/model/model.hpp"
#include "gravelwick/core/training/training.hpp"
#include "gravelwick/data/table.hpp"

using namespace gravelwick_core;

namespace {

// 64-bit FNV-1a: each byte is xored into the state before the multiply, and that order is what
// sets the digest. The state carries over between calls, so input fed in pieces hashes like the
// same bytes fed at once, and empty input leaves the starting constant.
struct Fnv1a {
  std::uint64_t state = 0xcbf29ce484222325ull;
  void bytes(const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
      state ^= p[i];
      state *= 0x100000001b3ull;
    }
  }
  // Hashes the bit pattern rather than the numeric value, so even a last-bit change shows, and 0.0
  // and -0.0 hash differently although they compare equal.
  void value(double v) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
    bytes(&bits, sizeof bits);
  }
};

// Always gives 16 digits, zero-padded, with no spaces, so read_expected can read it back as one
// token. The width applies only to the next output, so it has to be set before v is written.
std::string hex(std::uint64_t v) {
  std::ostringstream out;
  out << std::hex;
  out.width(16);
  out.fill('0');
  out << v;
  return out.str();
}

// A small deterministic generator, so the tables do not depend on a library.
struct Lcg {
  std::uint64_t state;
  // The state wraps modulo 2^64, and the shift by 33 returns its top 31 bits.
  std::uint64_t next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 33;
  }
  // Gives a value in [0, 1): the remainder is at most 1000002, so 1.0 is never reached.
  double unit() { return static_cast<double>(next() % 1000003) / 1000003.0; }
};

enum class Shape { Mixed, Binary, Large };

// The returned text becomes part of every grid name, so changing it detaches the recorded hashes
// of that shape.
const char* shape_name(Shape shape) {
  switch (shape) {
    case Shape::Mixed: return "mixed";
    case Shape::Binary: return "binary";
    case Shape::Large: return "large";
  }
  return "?";
}

// Mixed: numeric columns with ties, a binary column and a low-cardinality
// column. Binary: every value 0/1 (a sparse table). Large: enough rows and
// columns for the parallel paths of the learners and of gradient sampling.
gravelwick_data::Table make_table(Shape shape, bool classification, std::size_t classes, std::size_t canaries) {
  const std::size_t n = shape == Shape::Large ? 6000 : 240;
  const std::size_t features = shape == Shape::Large ? 8 : 5;
  Lcg rng{shape == Shape::Binary ? 17u : 5u};
  std::vector<std::vector<double>> rows;
  std::vector<double> targets;
  for (std::size_t r = 0; r < n; ++r) {
    std::vector<double> row;
    for (std::size_t f = 0; f < features; ++f) {
      if (shape == Shape::Binary) {
        // The chance of a 1 rises with the column: 0.3 for column 0 up to 0.7 for column 4.
        row.push_back(rng.unit() < 0.3 + 0.1 * static_cast<double>(f) ? 1.0 : 0.0);
      } else if (f == 2) {
        row.push_back(rng.unit() < 0.5 ? 1.0 : 0.0);
      } else if (f == 3) {
        row.push_back(static_cast<double>(rng.next() % 4));
      } else {
        // Rounds to tenths between -5.0 and 15.0, which is at most 201 distinct values, so 240
        // rows are likely to repeat some. A draw of 0.5 gives 100 / 10 - 5 = 5.0.
        row.push_back(std::round(rng.unit() * 200.0) / 10.0 - 5.0);
      }
    }
    double signal = row[0] + 2.0 * row[1] - 3.0 * row[2] + 0.5 * row[3];
    // The product of columns 3 and 4 adds to the target only when both are 1, an interaction that
    // no single split can express.
    if (shape == Shape::Binary) signal = 2.0 * row[0] + row[1] - row[2] + 0.5 * row[3] * row[4];
    const double noise = rng.unit() - 0.5;
    if (classification) {
      // tanh squeezes the signal into (-1, 1), which is then scaled to (0, classes) and floored to
      // a class index. With 3 classes and signal and noise 0, 0.5 * 3 = 1.5 floors to index 1, and
      // the label is 1.5.
      const double scaled = std::floor((std::tanh(signal / 8.0 + noise) + 1.0) / 2.0 * static_cast<double>(classes));
      // The fmin keeps the index at classes - 1 should the scaled value reach classes. The factor
      // 1.5 makes the labels 0, 1.5, 3, so a label differs from its class index beyond the first
      // class.
      targets.push_back(std::fmin(scaled, static_cast<double>(classes - 1)) * 1.5);
    } else {
      targets.push_back(signal + 3.0 * noise);
    }
    rows.push_back(std::move(row));
  }
  const std::optional<std::size_t> bins = shape == Shape::Large ? std::optional<std::size_t>(32) : std::nullopt;
  return gravelwick_data::Table::with_options(std::move(rows), std::move(targets), canaries, bins);
}

struct GridCase {
  std::string name;
  Shape shape;
  std::size_t classes;  // 0 for regression
  std::size_t canaries;
  TrainConfig config;
};

// The name is the key that links a case to its recorded hashes. Optional settings are written only
// when set, so a new optional segment leaves the names of cases that don't use it unchanged. It
// must stay free of whitespace, because read_expected splits on it.
std::string config_name(const GridCase& c) {
  std::ostringstream out;
  const TrainConfig& k = c.config;
  out << lower_name(k.algorithm) << '/' << lower_name(k.task) << '/' << lower_name(k.tree_type) << '/'
      << lower_name(k.criterion) << '/' << shape_name(c.shape) << "/classes" << c.classes << "/canaries"
      << c.canaries << "/workers" << k.physical_cores.value_or(0);
  if (k.max_depth) out << "/depth" << *k.max_depth;
  if (k.min_samples_leaf) out << "/leaf" << *k.min_samples_leaf;
  if (k.n_trees) out << "/trees" << *k.n_trees;
  if (k.bootstrap) out << "/bootstrap";
  if (k.compute_oob) out << "/oob";
  if (k.max_features.tag != MaxFeatures::Tag::Auto) {
    // The tag is written as its number, so reordering the enumerators of MaxFeatures::Tag would
    // rename these cases.
    out << "/mf" << static_cast<int>(k.max_features.tag) << '.' << k.max_features.count;
  }
  // This tests whether the fraction is set, not whether it is nonzero: fractions of 1.0 and 0.0
  // give "/top1/other0", which keeps that case apart from one with both unset.
  if (k.top_gradient_fraction) out << "/top" << *k.top_gradient_fraction;
  if (k.other_gradient_fraction) out << "/other" << *k.other_gradient_fraction;
  if (k.learning_rate) out << "/lr" << *k.learning_rate;
  if (k.seed) out << "/seed" << *k.seed;
  return out.str();
}

std::vector<GridCase> grid() {
  std::vector<GridCase> cases;
  // Takes the config by value, so callers can go on changing the same k after a call without
  // affecting cases already added. Each call adds a one-worker and a four-worker case, the pair
  // that the end of the test compares.
  const auto add = [&](Shape shape, std::size_t classes, std::size_t canaries, TrainConfig config) {
    for (std::uint64_t workers : {1u, 4u}) {
      GridCase c{"", shape, classes, canaries, config};
      c.config.physical_cores = workers;
      // The name contains the worker count, so it can be built only after physical_cores is set;
      // otherwise both cases would get the same name.
      c.name = config_name(c);
      cases.push_back(std::move(c));
    }
  };
  using A = TrainAlgorithm;
  using T = TreeType;
  using C = Criterion;
  const T classifier_types[] = {T::Id3, T::C45, T::Cart, T::Randomized, T::Oblivious};
  // Boosting uses this list for both tasks, because its member trees are regressors even when the
  // booster classifies.
  const T regressor_types[] = {T::Cart, T::Randomized, T::Oblivious};

  for (Shape shape : {Shape::Mixed, Shape::Binary}) {
    for (std::size_t canaries : {0u, 2u}) {
      // Single trees and forests of every supported tree type and criterion.
      for (A algorithm : {A::Dt, A::Rf}) {
        for (std::size_t classes : {2u, 3u}) {
          for (T type : classifier_types) {
            for (C criterion : {C::Gini, C::Entropy}) {
              TrainConfig k;
              k.algorithm = algorithm;
              k.task = Task::Classification;
              k.tree_type = type;
              k.criterion = criterion;
              k.max_depth = 5;
              if (algorithm == A::Rf) {
                k.n_trees = 4;
                k.seed = 11;
              }
              add(shape, classes, canaries, k);
            }
          }
        }
        for (T type : regressor_types) {
          for (C criterion : {C::Mean, C::Median}) {
            TrainConfig k;
            k.algorithm = algorithm;
            k.task = Task::Regression;
            k.tree_type = type;
            k.criterion = criterion;
            k.max_depth = 5;
            // Unlike the classification forests above, these leave the seed unset, so their hashes
            // also pin what training does without one.
            if (algorithm == A::Rf) k.n_trees = 4;
            add(shape, 0, canaries, k);
          }
        }
      }
      // Boosting over tree types, tasks and gradient fractions.
      for (Task task : {Task::Regression, Task::Classification}) {
        for (T type : regressor_types) {
          // 0 leaves both fractions unset, 1 sets them explicitly to 1.0 and 0.0, and 2 sets 0.3
          // and 0.4 with a fixed seed.
          for (int fractions = 0; fractions < 3; ++fractions) {
            TrainConfig k;
            k.algorithm = A::Gbm;
            k.task = task;
            k.tree_type = type;
            k.n_trees = 6;
            k.max_depth = 4;
            if (fractions == 1) {
              k.top_gradient_fraction = 1.0;
              k.other_gradient_fraction = 0.0;
            } else if (fractions == 2) {
              k.top_gradient_fraction = 0.3;
              k.other_gradient_fraction = 0.4;
              k.seed = 99;
            }
            add(shape, task == Task::Classification ? 2 : 0, canaries, k);
          }
        }
      }
    }
  }

  // Options that shape the growth: depth defaults, leaf sizes, bootstrap,
  // out-of-bag scores and feature subsets.
  {
    TrainConfig k;
    k.algorithm = A::Dt;
    k.task = Task::Classification;
    k.tree_type = T::Cart;
    add(Shape::Mixed, 3, 2, k);
    k.min_samples_leaf = 7;
    add(Shape::Mixed, 3, 2, k);
    k.task = Task::Regression;
    // k is reused, so the leaf size of the previous case has to be cleared for the regression case
    // to run with the default.
    k.min_samples_leaf.reset();
    add(Shape::Mixed, 0, 2, k);
  }
  for (Task task : {Task::Classification, Task::Regression}) {
    const std::size_t classes = task == Task::Classification ? 3 : 0;
    // Settings accumulate from one add to the next: the last case still has bootstrap, out-of-bag
    // scores and seed 3 from the steps before it. Inserting or moving a line changes all the cases
    // after it.
    TrainConfig k;
    k.algorithm = A::Rf;
    k.task = task;
    k.tree_type = T::Cart;
    k.n_trees = 5;
    k.max_depth = 6;
    k.compute_oob = true;
    add(Shape::Mixed, classes, 2, k);
    k.bootstrap = true;
    add(Shape::Mixed, classes, 2, k);
    k.max_features = MaxFeatures::all();
    add(Shape::Mixed, classes, 0, k);
    k.max_features = MaxFeatures::of_count(2);
    k.seed = 3;
    add(Shape::Mixed, classes, 0, k);
    k.max_features = MaxFeatures::third();
    k.tree_type = T::Oblivious;
    add(Shape::Mixed, classes, 0, k);
  }
  for (Task task : {Task::Classification, Task::Regression}) {
    TrainConfig k;
    k.algorithm = A::Gbm;
    k.task = task;
    k.tree_type = T::Cart;
    k.n_trees = 5;
    k.bootstrap = true;
    k.learning_rate = 0.3;
    k.max_features = MaxFeatures::sqrt();
    add(Shape::Mixed, task == Task::Classification ? 2 : 0, 2, k);
  }

  // Larger tables: parallel partitions, histogram subtraction and the
  // radix-sorted gradient sampling.
  for (std::size_t canaries : {0u, 2u}) {
    for (Task task : {Task::Regression, Task::Classification}) {
      for (T type : {T::Cart, T::Oblivious}) {
        for (int fractions = 0; fractions < 2; ++fractions) {
          TrainConfig k;
          k.algorithm = A::Gbm;
          k.task = task;
          k.tree_type = type;
          k.n_trees = 4;
          k.max_depth = 6;
          if (fractions == 1) {
            k.top_gradient_fraction = 1.0;
            k.other_gradient_fraction = 0.0;
          }
          add(Shape::Large, task == Task::Classification ? 2 : 0, canaries, k);
        }
      }
    }
    // No depth is set here, so these trees grow under the default limit on the large table.
    for (T type : {T::Cart, T::Oblivious, T::C45}) {
      TrainConfig k;
      k.algorithm = A::Dt;
      k.task = Task::Classification;
      k.tree_type = type;
      k.criterion = C::Gini;
      add(Shape::Large, 3, canaries, k);
    }
    for (C criterion : {C::Mean, C::Median}) {
      TrainConfig k;
      k.algorithm = A::Dt;
      k.task = Task::Regression;
      k.tree_type = T::Cart;
      k.criterion = criterion;
      add(Shape::Large, 0, canaries, k);
    }
    for (Task task : {Task::Classification, Task::Regression}) {
      TrainConfig k;
      k.algorithm = A::Rf;
      k.task = task;
      k.tree_type = T::Cart;
      k.n_trees = 3;
      k.max_depth = 7;
      add(Shape::Large, task == Task::Classification ? 2 : 0, canaries, k);
    }
  }
  return cases;
}

struct Hashes {
  std::string document;
  std::string predictions;
};

// Trains one case and predicts on its own training table. The two hashes tell changes apart: a
// change in the JSON text alone alters only the document hash.
Hashes hash_model(const GridCase& c) {
  // The 2 passed for regression is a filler that make_table doesn't read.
  const auto table = make_table(c.shape, c.classes != 0, c.classes == 0 ? 2 : c.classes, c.canaries);
  const Model model = train(table, c.config);
  Fnv1a document;
  const std::string json = model.to_ir_json();
  document.bytes(json.data(), json.size());
  Fnv1a predictions;
  for (double v : model.predict_table(table)) predictions.value(v);
  // Probabilities follow the labels into the same hash, so a shift too small to change any
  // predicted label is still caught.
  if (c.classes != 0) {
    for (const auto& row : model.predict_proba_table(table)) {
      for (double v : row) predictions.value(v);
    }
  }
  return {hex(document.state), hex(predictions.state)};
}

// Reads whitespace-separated triples of name, document hash and prediction hash. A file that can't
// be opened gives an empty map, which the caller rejects; an incomplete last triple is dropped,
// and a repeated name keeps its last entry.
std::map<std::string, Hashes> read_expected(const std::string& path) {
  std::map<std::string, Hashes> expected;
  std::ifstream in(path);
  std::string name;
  Hashes h;
  while (in >> name >> h.document >> h.predictions) expected[name] = h;
  return expected;
}

}  // namespace

TEST(ModelHashes, EveryConfigurationTrainsTheRecordedModel) {
  const std::vector<GridCase> cases = grid();
  std::map<std::string, Hashes> actual;
  for (const GridCase& c : cases) {
    // Names must be unique, since a second case under the same name would otherwise be left out of
    // the map and never compared.
    ASSERT_TRUE(actual.emplace(c.name, hash_model(c)).second) << "duplicate grid name " << c.name;
  }
  // Writing comes before the comparisons, so the new file is complete even when the run then fails
  // against the old hashes. The map is sorted by name, which keeps the line order independent of
  // the order in grid().
  if (const char* out_path = std::getenv("GRAVELWICK_MODEL_HASHES_OUT")) {
    std::ofstream out(out_path);
    for (const auto& [name, h] : actual) out << name << ' ' << h.document << ' ' << h.predictions << '\n';
  }
  const auto expected = read_expected(std::string(GRAVELWICK_CORE_TESTS_DIR) + "/model_hashes.txt");
  ASSERT_FALSE(expected.empty()) << "model_hashes.txt is missing or empty";
  for (const auto& [name, h] : actual) {
    const auto it = expected.find(name);
    if (it == expected.end()) {
      ADD_FAILURE() << "no recorded hashes for " << name;
      continue;
    }
    EXPECT_EQ(h.document, it->second.document) << "model document changed: " << name;
    EXPECT_EQ(h.predictions, it->second.predictions) << "predictions changed: " << name;
  }
  // The reverse check: a case removed or renamed in grid() must also leave the recorded file.
  for (const auto& [name, h] : expected) {
    EXPECT_TRUE(actual.count(name) == 1) << "recorded configuration no longer trained: " << name;
  }
  // The worker count never changes a model.
  for (const auto& [name, h] : actual) {
    const std::size_t at = name.find("/workers4");
    if (at == std::string::npos) continue;
    std::string single = name;
    // 9 is the length of "/workers4". The segment is replaced in place because option segments
    // such as "/depth5" may follow it.
    single.replace(at, 9, "/workers1");
    const auto it = actual.find(single);
    ASSERT_NE(it, actual.end()) << name;
    EXPECT_EQ(h.document, it->second.document) << "worker count changed the model: " << name;
    EXPECT_EQ(h.predictions, it->second.predictions) << "worker count changed the predictions: " << name;
  }
}
