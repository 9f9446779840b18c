// Child lookups and the small members of the layout types.
#include "gravelwick/core/runtime/layouts.hpp"

#include <algorithm>

#include "gravelwick/data/errors.hpp"

namespace gravelwick_core {

namespace {
// Keeps a child table sparsely: bins that have a child are stored as (bin, child) pairs in
// ascending bin order, while a separate size counts filled and empty bins alike. Appending keeps
// that order by itself, and later writes and reads find their place by binary search with this
// comparison, so they depend on it. The remaining code compares ensemble layouts field by field
// and names or classifies the kinds of runtime.
bool bin_before(const std::pair<std::uint64_t, std::uint64_t>& entry, std::uint64_t bin) { return entry.first < bin; }
}  // namespace

ChildLookup ChildLookup::from_entries(std::span<const std::uint64_t> entries) {
  ChildLookup lookup;
  for (const std::uint64_t entry : entries) lookup.push_back(entry);
  return lookup;
}

// The entry's bin is the size before the call: pushing empty, 7, empty gives size 3 and the single
// pair (1, 7). The size grows for empty entries too, or later bins would shift down.
void ChildLookup::push_back(std::uint64_t entry) {
  if (entry != kEmptyChildLookupEntry) filled_.emplace_back(size_, entry);
  ++size_;
}

void ChildLookup::set(std::uint64_t bin, std::uint64_t child) {
  GW_CHECK(bin < size_, "child lookup entry inside the lookup");
  auto it = std::lower_bound(filled_.begin(), filled_.end(), bin, bin_before);
  const bool present = it != filled_.end() && it->first == bin;
  // Writing the empty marker removes the pair, so no stored pair holds the marker.
  if (child == kEmptyChildLookupEntry) {
    if (present) filled_.erase(it);
  } else if (present) {
    it->second = child;
  } else {
    filled_.insert(it, {bin, child});
  }
}

std::uint64_t ChildLookup::entry(std::uint64_t bin) const {
  GW_CHECK(bin < size_, "child lookup entry inside the lookup");
  // The search stops at the first pair at or after the bin. With pairs (1, 7) and (4, 9), bin 2
  // lands on (4, 9), so the bins must be compared before the child is used.
  auto it = std::lower_bound(filled_.begin(), filled_.end(), bin, bin_before);
  return it != filled_.end() && it->first == bin ? it->second : kEmptyChildLookupEntry;
}

namespace optimized_runtime {
bool ForestClassifier::operator==(const ForestClassifier& other) const {
  return trees == other.trees && class_labels == other.class_labels;
}
bool ForestRegressor::operator==(const ForestRegressor& other) const { return trees == other.trees; }
bool BoostedBinaryClassifier::operator==(const BoostedBinaryClassifier& other) const {
  return trees == other.trees && tree_weights == other.tree_weights && base_score == other.base_score &&
         class_labels == other.class_labels;
}
bool BoostedRegressor::operator==(const BoostedRegressor& other) const {
  return trees == other.trees && tree_weights == other.tree_weights && base_score == other.base_score;
}
}  // namespace optimized_runtime

const char* OptimizedRuntime::variant_name(Kind kind) {
  switch (kind) {
    case Kind::BinaryClassifier: return "BinaryClassifier";
    case Kind::StandardClassifier: return "StandardClassifier";
    case Kind::ObliviousClassifier: return "ObliviousClassifier";
    case Kind::BinaryRegressor: return "BinaryRegressor";
    case Kind::ObliviousRegressor: return "ObliviousRegressor";
    case Kind::ForestClassifier: return "ForestClassifier";
    case Kind::ForestRegressor: return "ForestRegressor";
    case Kind::BoostedBinaryClassifier: return "BoostedBinaryClassifier";
    case Kind::BoostedRegressor: return "BoostedRegressor";
  }
  return "";
}

bool OptimizedRuntime::is_classifier() const {
  switch (kind()) {
    case Kind::BinaryClassifier:
    case Kind::StandardClassifier:
    case Kind::ObliviousClassifier:
    case Kind::ForestClassifier:
    case Kind::BoostedBinaryClassifier:
      return true;
    // A new classifier kind has to be listed above, or probability prediction refuses it.
    default:
      return false;
  }
}

}  // namespace gravelwick_core
