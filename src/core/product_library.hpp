#pragma once
// The library behind the engine's wide matrix products, as Python reports it (vantik.blas).

namespace quillmere::core {

const char* product_library();

}  // namespace quillmere::core
