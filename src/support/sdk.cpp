#include "cx/sdk.hpp"

namespace cx::sdk {

// ----- streamed run results ------------------------------------------------------------------

// ----- model clients -------------------------------------------------------------------------

}  // namespace cx::sdk
