// IndexAPI: the native record behind every index.
//
// An index holds its members (the objects added to it) and files, once
// each, every object they reach through attribute values: the members
// themselves and every Indexable held by a filed object, directly or inside
// lists, tuples and sets. Filing an object records each of its attribute
// values in the attribute's map (query/query.h); an Indexable value records
// the pair (holder, held) in the map's relation, which is how dotted paths
// climb back from the objects they reach to the members that reach them.
// Memory is one filing per reachable object plus one pair per reference,
// whatever the shape of the graph: shared objects, back-pointers and cycles
// of any length included.
//
// Fields:
//   writer_      serialises everything that changes the index, so deciding
//                which objects are new and filing them is one step;
//   tables_      maps, stored objects and the filed set (index_tables.h),
//                shared with the views made from this index;
//   object_ids_  the members: the universe of queries on the index;
//   held_        roots of batches being added: kept filed like members,
//                answered by no query until the batch is committed.
//
// Adding is all or nothing, and readers never see half of it: the plan is
// prepared in full beforehand (add_plan.h: every Python error happens
// there, before the index is touched), element ids are taken before
// anything changes, and an object's values are filed before it joins the
// filed set, which it joins before the roots join the members. Queries
// answer members only, so a half-filed object is never an answer. A failure
// once filing has begun (out of memory, a poisoned table) is an internal
// failure: it poisons the writer and the shared tables, and every later call
// on the index or on a view of it fails with the panic exception. An update
// is called after the object took its new value, so any failure of it
// counts so.
//
// Assignments (update): the writer withdraws the old value of one
// attribute and files the new one with attribute_maps held exclusively, so a
// query sees the object with one value or the other. Objects the old value
// held that no member reaches any more are unfiled (values withdrawn, slot
// emptied), cycles among them included. Element ids withdrawn are given
// back to the allocator only after that exclusive section, when no query can
// still hold them.
//
// Invariants (between writes):
//   * each layer of held_ is within the one below it, and none is empty;
//   * object_ids_ and held_ are subsets of the filed set; the filed set is
//     exactly the objects reachable from members and held roots
//     (index_tables.h);
//   * every filed object has a back-link to this index (links may also name
//     an index that no longer files the object; a write then skips it);
//   * an object is filed at most once, and its slot records the write count
//     its filed values correspond to.
//
// Locks, outermost first: an object's back-link mutex -> writer_ ->
// object_ids_ -> the tables' locks (index_tables.h) -> an object's store
// mutex (read by un-filing). Readers take object_ids_ and then the tables'
// locks for reading. No lock here is held while Python runs; nothing here
// calls Python. add_held() with a WorkShare lets a helper thread file some
// of a plan's maps: the helper takes only those maps' table locks, on
// behalf of the filing thread, which holds the writer and attribute_maps
// and waits for the helper before it lets go of them.
#ifndef VANTREL_INDEX_CORE_INDEX_H_
#define VANTREL_INDEX_CORE_INDEX_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/hash_table.h"
#include "common/poison_lock.h"
#include "common/work_share.h"
#include "index/core/add_plan.h"
#include "index/core/filtered_index.h"
#include "index/core/index_tables.h"
#include "index/core/indexable.h"
#include "index/core/query/query_ops.h"
#include "index/core/structures/bitmap.h"

namespace vantrel {

class IndexAPI {
 public:
  // Use create(): an index is always shared (views, back-links).
  IndexAPI();
  IndexAPI(const IndexAPI&) = delete;
  IndexAPI& operator=(const IndexAPI&) = delete;

  static std::shared_ptr<IndexAPI> create();

  enum class AddOutcome {
    kDone,
    // An object the plan names as already filed is filed no more: nothing
    // was filed; prepare the plan again. (Found before anything changed,
    // unless an object was unfiled while this call linked the plan's
    // objects: their back-links to this index then stay until the retry
    // files them.)
    kStale,
  };

  // Files what `plan` reaches that the index does not file yet, then makes
  // the plan's roots members. Throws std::bad_alloc, with nothing changed,
  // when no element ids are left. REQUIRES: no lock of the index or of the
  // plan's objects held by the caller.
  static AddOutcome add(const std::shared_ptr<IndexAPI>& index,
                        const AddPlan& plan);

  // A batch added in several plans, so that no plan has to hold the whole
  // batch: each plan is filed with add_held(), which keeps its roots (and
  // with them what they reach) filed as if they were members but makes
  // none a member; then commit_held() makes the batch's roots members in
  // one step, or abandon_held() lets go of what only they reach. Queries
  // answer members only, so no reader sees part of the batch. With `share`,
  // the maps' part of the filing is offered there to a helper thread.
  static AddOutcome add_held(const std::shared_ptr<IndexAPI>& index,
                             const AddPlan& plan, WorkShare* share = nullptr);
  // Links the plan's objects to `index` ahead of filing (the back-link step
  // that filing would otherwise take first), on the thread that prepared the
  // plan: their records are still in its cache, where the filing thread
  // would meet each as a miss. An object linked but never filed (the plan
  // went stale, or the batch failed) keeps a link that writes to it find
  // unfiled and pass over, as after a removal. REQUIRES: no lock of the index
  // or of the plan's objects held by the caller, nor the interpreter lock
  // (letting go of a dead index may release objects).
  static void link_plan(const std::shared_ptr<IndexAPI>& index, AddPlan& plan);
  // REQUIRES: every id of `roots` was held by add_held() (once per time it
  // appears) and not yet committed or abandoned.
  static void commit_held(const std::shared_ptr<IndexAPI>& index,
                          const std::vector<uint32_t>& roots);
  static void abandon_held(const std::shared_ptr<IndexAPI>& index,
                           const std::vector<uint32_t>& roots);

  enum class UpdateOutcome {
    kDone,
    // The index does not file the object: nothing to update.
    kNotFiled,
  };

  // True when `plan` can still be filed as prepared: every object it names
  // as filed still is, and no object it reaches was written since its
  // values were copied.
  bool is_current(const UpdatePlan& plan) const;

  // Replaces the index's copy of one attribute of object `id`: withdraws
  // `old` (the value the write replaced; empty when there was none), files
  // `plan`'s entries and the objects the new value reaches. `writes` is the
  // object's write count after the write; the index applies it only to its
  // copy at the count before, and ignores it when an add already copied the
  // new value. REQUIRES: writes to the object are serialised (the caller
  // holds what orders them) and is_current(plan) held under that order; no
  // lock of the index held.
  static UpdateOutcome update(const std::shared_ptr<IndexAPI>& index,
                              uint32_t id, const PyValue& old,
                              const UpdatePlan& plan, uint64_t writes);

  // Makes `id` a member no more; the index lets go of it, and of what it
  // reached, unless another member reaches them. Returns false when `id`
  // was not a member. REQUIRES: the caller orders this with every
  // assignment (the interpreter side's write order).
  static bool remove_member(const std::shared_ptr<IndexAPI>& index,
                            uint32_t id);

  // Narrows the members in place to those that satisfy all of
  // `conditions` (reduced()'s evaluation) when the call runs: none keeps
  // every member, an attribute no member has keeps none. The index lets go
  // of every object that only the dropped members reached, cycles among
  // them included, as remove_member would one by one.
  //
  // Under the writer, so no add, update or removal comes between matching
  // and dropping; readers see the old members or the new ones. Nothing
  // changes when evaluating fails (std::bad_alloc propagates); a failure
  // once the members have changed breaks the index (fail_broken). The
  // dropped handles are released after the tables' locks (deferred without
  // the interpreter lock, common/host_ref.h), withdrawn element ids after
  // the exclusive section. Views made earlier keep their ids and list only
  // what the index still files (FilteredIndex::held_ids).
  //
  // A few dropped members are let go one by one (release_unreachable),
  // at a cost that follows what they reached; a large share at once
  // (release_unmarked) by marking what the remaining members reach and
  // unfiling the rest in one exclusive hold of attribute_maps, filtering
  // each table whole, at a cost that follows the index's size.
  // REQUIRES: the caller orders this with every assignment (the
  // interpreter side's write order); no lock of the index held.
  static void reduce(const std::shared_ptr<IndexAPI>& index,
                     const Conditions& conditions);

  // True when the index files object `id` (as a member or reached by one).
  bool is_filed(uint32_t id) const;
  // is_filed() of each of `ids` into `filed`, under one hold of the lock:
  // a walk over many objects asks once rather than once each.
  void are_filed(std::span<const uint32_t> ids, std::vector<bool>& filed) const;

  // For the host's cycle collector: calls `f(object)` for every filed
  // object, while `f` returns true. Each slot owns a reference of its own
  // (StoredItem), so every object reported is one reference this index
  // holds. Never waits and never runs the blocking-wait hook: returns false,
  // calling nothing, when the item table is being written or is poisoned.
  template <class F>
  bool try_for_each_item(F&& f) const {
    std::optional<ItemTable::Read> items = tables_->items.try_read();
    if (!items || tables_->items.is_poisoned()) return false;
    (*items)->for_each(
        [&](const StoredItem& item) { return f(item.object()); });
    return true;
  }

  // The members, as a view.
  FilteredIndex members() const;
  // How many members there are.
  uint64_t member_count() const;
  // Whether `object` (an object's host pointer, `id` its id) is a member.
  bool has_member(uint32_t id, const void* object) const;
  // The members satisfying all of `conditions` / `expr`.
  FilteredIndex reduced(const Conditions& conditions) const;
  FilteredIndex reduced_query(const QueryExpr& expr) const;

 private:
  // Fails with the panic exception when an earlier add failed part-way.
  void check_usable() const;
  // After a failure that may have left the tables half-updated: every later
  // call on the index, and every read through a view of it, fails with the
  // panic exception.
  void mark_broken();
  // From a catch block: mark_broken(), then raise the failure being
  // handled as an internal one ("<doing> failed part-way: ...").
  // REQUIRES: an exception derived from std::exception is being handled.
  [[noreturn]] void fail_broken(const char* doing);
  static UpdateOutcome apply_update(const std::shared_ptr<IndexAPI>& index,
                                    uint32_t id, const PyValue& old,
                                    const UpdatePlan& plan, uint64_t writes);

  // Lets go of the objects of `suspects` (which lost a holder) that no
  // member reaches any more, and of everything only they reached; their
  // element ids are added to `freed`. REQUIRES: writer_ held.
  void release_unreachable(std::vector<uint32_t> suspects,
                           std::vector<uint32_t>& freed);
  // Lets go of every filed object that no member reaches: marks what the
  // members reach, level by level through every attribute's relation, then
  // unfiles all the others with attribute_maps held exclusively once. Their
  // element ids are added to `freed`. Exact whatever the graph (shared
  // objects, cycles); iterative. REQUIRES: writer_ held.
  void release_unmarked(std::vector<uint32_t>& freed);
  // Withdraws every value of the filed objects `doomed` and forgets them,
  // all within one exclusive hold of attribute_maps, each map filtered in
  // one pass (QueryMap::withdraw_all); their element ids are added to
  // `freed`. REQUIRES: writer_ held; `doomed` and `kept` partition the
  // filed set and no object of `kept` holds one of `doomed`.
  void unfile_all(const Bitmap& doomed, const Bitmap& kept,
                  std::vector<uint32_t>& freed);
  // Withdraws every value of filed object `id` and forgets it; the
  // Indexables its values held are added to `released`, its handle to
  // `dropped`, its element ids to `freed`. REQUIRES: writer_ held.
  void unfile(uint32_t id, std::vector<uint32_t>& released,
              std::vector<HostRef>& dropped, std::vector<uint32_t>& freed);

  static AddOutcome add_plan(const std::shared_ptr<IndexAPI>& index,
                             const AddPlan& plan, bool hold, WorkShare* share);
  // Whether `id` is a member or held for a batch. REQUIRES: writer_ held,
  // `members` read from object_ids_.
  bool is_anchor(const Bitmap& members, uint32_t id) const {
    return members.contains(id) || (!held_.empty() && held_[0].contains(id));
  }

  // Holds `id` for one more batch / one batch fewer. REQUIRES: writer_
  // held; for unhold, `id` held.
  void hold(uint32_t id);
  void unhold(uint32_t id);

  mutable PoisonMutex writer_;
  // Roots of batches being added (add_held), in layers: held_[k] holds the
  // ids that more than k batches hold (two batches may hold one object), so
  // each layer is within the one below it and held_[0] is every held root.
  // Bitmaps rather than a table of counts: a batch of a million roots costs
  // a few hundred kilobytes instead of tens of megabytes, and leaves no
  // large free block behind in the heap when it ends. Guarded by writer_.
  std::vector<Bitmap> held_;
  // The index itself, for the views it makes (set by create()).
  std::weak_ptr<IndexAPI> self_;
  std::shared_ptr<IndexTables> tables_;
  mutable RwLocked<Bitmap> object_ids_;
};

// The back-link step of filing an object: with the object's back-link mutex
// held, append a link to `index` unless one is there already, drop dead
// links and links to the placeholder, sort.
void link_object_to_index(const Indexable& record,
                          const std::shared_ptr<IndexAPI>& index);

// The process-wide placeholder index: it never holds objects, and trimming
// drops back-links to it. Created on first use, never destroyed.
const std::shared_ptr<IndexAPI>& DEFAULT_INDEX_ARC();

}  // namespace vantrel

#endif  // VANTREL_INDEX_CORE_INDEX_H_
