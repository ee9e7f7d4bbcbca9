// Adding members to an index from the interpreter side.
//
// Each object goes through the two steps of adding (prepare.h, then
// IndexAPI::add): the prepare step with the interpreter lock held and no
// lock of the index held, the filing step without the interpreter lock.
// A plan gone stale meanwhile (another thread unfiled an object it names,
// or wrote one it copied) is prepared again.
//
// REQUIRES for every function: interpreter lock held; every object of
// `objects` is an Indexable, kept alive by the caller for the call.
#ifndef VANTREL_INDEX_INTERFACES_ADD_MEMBERS_H_
#define VANTREL_INDEX_INTERFACES_ADD_MEMBERS_H_

#include <Python.h>

#include <memory>
#include <vector>

#include "index/core/filtered_index.h"
#include "index/core/index.h"

namespace vantrel {

// Makes `obj` a member of `index`, and files what it reaches.
void add_member(const std::shared_ptr<IndexAPI>& index, PyObject* obj);

// Makes every object of `objects` a member of `index`, in order: the same
// index content as add_member on each. All or nothing: when preparing any
// of them raises, no object of `objects` becomes a member and the index
// files what it filed before. A batch of several plans is filed on a thread
// of its own, one plan while the caller prepares the next, and the caller
// then files a share of that plan's maps (common/job_thread.h,
// common/work_share.h).
void add_members(const std::shared_ptr<IndexAPI>& index,
                 const std::vector<PyObject*>& objects);

// add_members of the objects `view` lists (collect() order), read from a
// tuple that keeps them alive and out of user code's reach for the call.
void add_members_listed(const std::shared_ptr<IndexAPI>& index,
                        const FilteredIndex& view);

}  // namespace vantrel

#endif  // VANTREL_INDEX_INTERFACES_ADD_MEMBERS_H_
