#include "index/core/back_links.h"

#include <algorithm>
#include <cstdint>
#include <functional>

namespace vantrel {

void trim_indexes(IndexMetaList& links, std::shared_ptr<IndexAPI> index,
                  const IndexAPI* marker) {
  const IndexAPI* dropped = index.get();
  auto keep = [&](const IndexMeta& link) {
    std::shared_ptr<IndexAPI> live = link.index.lock();
    return live != nullptr && live.get() != dropped && live.get() != marker;
  };
  auto end = std::stable_partition(links.begin(), links.end(), keep);
  links.erase(end, links.end());
  index.reset();
}

void add_back_link(IndexMetaList& links, std::weak_ptr<IndexAPI> index,
                   const std::shared_ptr<IndexAPI>& marker) {
  links.erase(std::remove_if(
                  links.begin(), links.end(),
                  [](const IndexMeta& link) { return link.index.expired(); }),
              links.end());
  if (links.empty()) {
    // An object's first link (most of a bulk add), or its only live one:
    // a list of one needs no order, and trimming keeps it when it names a
    // live index other than the marker.
    if (!index.expired() && !names(index, marker)) {
      links.push_back(IndexMeta{std::move(index)});
    }
    return;
  }
  links.push_back(IndexMeta{std::move(index)});
  trim_indexes(links, marker, marker.get());
  // Upgrade once per link, not once per comparison.
  absl::InlinedVector<std::pair<uintptr_t, IndexMeta>, 4> keyed;
  keyed.reserve(links.size());
  for (IndexMeta& link : links) {
    std::shared_ptr<IndexAPI> live = link.index.lock();
    const IndexAPI* at = live ? live.get() : marker.get();
    keyed.emplace_back(reinterpret_cast<uintptr_t>(at), std::move(link));
  }
  std::stable_sort(
      keyed.begin(), keyed.end(),
      [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < keyed.size(); ++i)
    links[i] = std::move(keyed[i].second);
}

}  // namespace vantrel
