// Back-links from an indexed object to the indexes that hold it.
//
// Every indexed object keeps a list of `IndexMeta` links, each a weak
// reference to an index record (`IndexAPI`, defined by the index engine).
// Objects never keep indexes alive. Most objects sit in few indexes, so the
// list holds four links inline before it allocates.
//
// A link whose index has been released no longer upgrades; an empty link
// (never pointed anywhere) behaves the same. Dead links stay in the list
// until an index next takes the object in: that addition trims the list.
//
// Thread safety: the list lives behind its object's back-link mutex; every
// function here REQUIRES the caller to hold that mutex. None touches Python.
#ifndef VANTREL_INDEX_CORE_BACK_LINKS_H_
#define VANTREL_INDEX_CORE_BACK_LINKS_H_

#include <memory>

#include "absl/container/inlined_vector.h"

namespace vantrel {

struct IndexAPI;

struct IndexMeta {
  std::weak_ptr<IndexAPI> index;
};

using IndexMetaList = absl::InlinedVector<IndexMeta, 4>;

// Keeps, in their order, exactly the links that upgrade to a live index that
// is neither `index` nor `marker` (identity of the record; `marker` is the
// engine's placeholder index, which never holds objects); drops the others.
// `index` is released on return. The strong references taken to test each
// link are released at once.
void trim_indexes(IndexMetaList& links, std::shared_ptr<IndexAPI> index,
                  const IndexAPI* marker);

// Whether `link` names `index`, compared by owner: no upgrade, so nothing
// is written to the index's shared counts.
inline bool names(const std::weak_ptr<IndexAPI>& link,
                  const std::shared_ptr<IndexAPI>& index) {
  return !link.owner_before(index) && !index.owner_before(link);
}

// The steps of putting an object into an index: append a weak link to
// `index`, trim the list with `marker` as the index to drop (so only dead
// links and links to the placeholder go), then sort the list stably by the
// address of the index each link upgrades to; a link that no longer upgrades
// sorts under the marker's address. Dead links go first, and a link alone
// in the list is kept or not without upgrading any: a batch links every
// object to one index, whose shared counts the batch's other threads read.
void add_back_link(IndexMetaList& links, std::weak_ptr<IndexAPI> index,
                   const std::shared_ptr<IndexAPI>& marker);

}  // namespace vantrel

#endif  // VANTREL_INDEX_CORE_BACK_LINKS_H_
