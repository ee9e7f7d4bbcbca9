#include "index/interfaces/add_members.h"

#include <algorithm>
#include <optional>

#include "binding/errors.h"
#include "binding/gil.h"
#include "binding/ref.h"
#include "common/job_thread.h"
#include "common/work_share.h"
#include "index/interfaces/attribute_write.h"
#include "index/interfaces/indexable.h"
#include "index/interfaces/listing.h"
#include "index/interfaces/prepare.h"

namespace vantrel {
namespace {

// Roots per plan of a batch: large enough that the filing step's per-plan
// costs (taking each table once) vanish, small enough that a plan's copy of
// the values stays a small fraction of what the index keeps of them.
constexpr size_t kRootsPerPlan = 1024;

// Files `plan`, prepared by `prepare`, as add() or add_held(); a plan gone
// stale meanwhile is prepared again.
template <class Prepare>
void file_until_done(const std::shared_ptr<IndexAPI>& index, bool hold,
                     Prepare&& prepare) {
  while (true) {
    // Dropped with the interpreter lock held, after the filing step.
    AddPlan plan = prepare();
    IndexAPI::AddOutcome outcome;
    {
      py::GilRelease nogil;
      outcome =
          hold ? IndexAPI::add_held(index, plan) : IndexAPI::add(index, plan);
    }
    if (outcome == IndexAPI::AddOutcome::kDone) return;
  }
}

}  // namespace

void add_member(const std::shared_ptr<IndexAPI>& index, PyObject* obj) {
  file_until_done(index, false, [&] { return prepare_add(obj, *index); });
}

void add_members(const std::shared_ptr<IndexAPI>& index,
                 const std::vector<PyObject*>& objects) {
  if (objects.size() <= kRootsPerPlan) {
    file_until_done(index, false, [&] {
      return prepare_add_many(objects.data(), objects.size(), *index);
    });
    return;
  }
  // Several plans: the roots stay held, not members, until the last plan
  // is filed, so the batch joins the members in one step or not at all.
  // Each plan is filed on a thread of its own while this one prepares the
  // next: plans are checked against the index when they are filed, so one
  // prepared before the previous one was filed is as sound as any (an object
  // both reach is filed by the first and skipped by the second).
  std::vector<uint32_t> held;
  held.reserve(objects.size());
  // The share outlives the filing thread, whose job closes it.
  WorkShare share;
  JobThread filer;
  struct InFlight {
    size_t start;
    size_t n;
    // Dropped with the interpreter lock held, once filed.
    AddPlan plan;
    IndexAPI::AddOutcome outcome = IndexAPI::AddOutcome::kStale;
  };
  std::optional<InFlight> in_flight;
  auto hold_roots = [&](size_t start, size_t n) {
    for (size_t i = start; i < start + n; ++i) {
      held.push_back(record_of(objects[i]).id);
    }
  };
  // Takes the plan in flight back once it is filed.
  auto collect = [&]() -> std::optional<InFlight> {
    if (!in_flight) return std::nullopt;
    {
      py::GilRelease nogil;
      // This thread has prepared the next plan: it takes a share of filing
      // this one rather than wait.
      share.help();
      filer.finish();
    }
    std::optional<InFlight> done(std::move(in_flight));
    in_flight.reset();
    return done;
  };
  // Holds the roots of a plan taken back; a stale one is prepared and filed
  // again first.
  auto conclude = [&](const InFlight& done) {
    if (done.outcome != IndexAPI::AddOutcome::kDone) {
      file_until_done(index, true, [&] {
        return prepare_add_many(objects.data() + done.start, done.n, *index);
      });
    }
    hold_roots(done.start, done.n);
  };
  try {
    for (size_t start = 0; start < objects.size(); start += kRootsPerPlan) {
      size_t n = std::min(kRootsPerPlan, objects.size() - start);
      AddPlan plan = prepare_add_many(objects.data() + start, n, *index);
      {
        // Here rather than on the filing thread, which is the busier one;
        // without the interpreter lock, as filing would (letting go of a
        // dead index's last reference may release objects).
        py::GilRelease nogil;
        IndexAPI::link_plan(index, plan);
      }
      std::optional<InFlight> done = collect();
      InFlight& next = in_flight.emplace(InFlight{start, n, std::move(plan)});
      if (filer.threaded()) share.open();
      filer.start([&index, &next, &share] {
        // Ends the share however the filing ends.
        struct Close {
          WorkShare& share;
          ~Close() { share.close(); }
        } close{share};
        next.outcome = IndexAPI::add_held(index, next.plan, &share);
      });
      // The filed plan is concluded and dropped while the next one files.
      if (done) conclude(*done);
    }
    if (std::optional<InFlight> done = collect()) conclude(*done);
  } catch (...) {
    // Whatever failed (a value that cannot be classified, no element ids
    // left) failed before its own plan changed anything; the plans filed
    // before it are let go of. A Python error stays pending meanwhile.
    py::ErrorScope saved;
    if (filer.busy()) {
      try {
        py::GilRelease nogil;
        filer.finish();
      } catch (...) {
        // Its plan was not filed, or the index is broken (below).
      }
      if (in_flight->outcome == IndexAPI::AddOutcome::kDone) {
        hold_roots(in_flight->start, in_flight->n);
      }
    }
    try {
      py::GilRelease nogil;
      // Letting go of objects runs in the write order, as a removal does:
      // an assignment to one of them in flight is ordered before or after.
      auto order = write_order().lock_for_reading();
      IndexAPI::abandon_held(index, held);
    } catch (...) {
      // The index is broken now and says so on every later call; the
      // first failure is the one to report.
    }
    throw;
  }
  py::GilRelease nogil;
  IndexAPI::commit_held(index, held);
}

void add_members_listed(const std::shared_ptr<IndexAPI>& index,
                        const FilteredIndex& view) {
  py::Ref listed = py::Ref::steal(collect_objects_fixed(view));
  PyObject** items = PySequence_Fast_ITEMS(listed.get());
  add_members(index, std::vector<PyObject*>(
                         items, items + PyTuple_GET_SIZE(listed.get())));
}

}  // namespace vantrel
