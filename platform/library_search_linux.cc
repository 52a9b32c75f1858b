// Linux: the dynamic loader takes system libraries from its own configured paths, never from
// the program's folder or the working directory, and the program's root side clears the
// loader's environment; nothing to restrict here.
#include "platform/library_search.h"

namespace vantrelo::platform {

void restrictLibrarySearch() {}

}  // namespace vantrelo::platform
