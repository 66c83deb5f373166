#include "core/product_library.hpp"

namespace quillmere::core {

const char* product_library() {
#ifdef VANTIK_USE_BLAS
    return "openblas-serial";
#else
    return "eigen";
#endif
}

}  // namespace quillmere::core
