#include "index/interfaces/add_members.h"

#include "binding/gil.h"
#include "index/interfaces/prepare.h"

namespace vantrel {

void add_member(const std::shared_ptr<IndexAPI>& index, PyObject* obj) {
  while (true) {
    // Dropped with the interpreter lock held, after the filing step.
    AddPlan plan = prepare_add(obj, *index);
    IndexAPI::AddOutcome outcome;
    {
      py::GilRelease nogil;
      outcome = IndexAPI::add(index, plan);
    }
    if (outcome == IndexAPI::AddOutcome::kDone) break;
  }
}

void add_members(const std::shared_ptr<IndexAPI>& index,
                 const std::vector<PyObject*>& objects) {
  // TODO(batch): one plan per batch, filed table by table.
  for (PyObject* obj : objects) add_member(index, obj);
}

}  // namespace vantrel
