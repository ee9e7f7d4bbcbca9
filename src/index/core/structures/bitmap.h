// The id set of the whole engine: a 32-bit Roaring bitmap (CRoaring), used
// through CRoaring's own RAII C++ class. Every set of object ids or element
// ids is a `Bitmap`; very small sets inside attribute maps use the inline
// forms of hybrid_set.h instead.
//
// Query results are new Bitmaps owned by the caller.
#ifndef VANTREL_INDEX_CORE_STRUCTURES_BITMAP_H_
#define VANTREL_INDEX_CORE_STRUCTURES_BITMAP_H_

#include <roaring/roaring.hh>

namespace vantrel {

using Bitmap = ::Roaring;

}  // namespace vantrel

#endif  // VANTREL_INDEX_CORE_STRUCTURES_BITMAP_H_
