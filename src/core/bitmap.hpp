// Slot sets. Debian 12's CRoaring names its C++ class `Roaring` at global scope; newer releases
// put it in namespace roaring (detected at configure time). Everything in the engine uses
// tavrin::Bitmap.
#pragma once

#include <roaring/roaring.hh>

namespace tavrin {
#if defined(TAVRIN_ROARING_NAMESPACED)
using Bitmap = roaring::Roaring;
#else
using Bitmap = ::Roaring;
#endif
}  // namespace tavrin
