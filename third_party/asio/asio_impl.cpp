// The single translation unit that carries Asio's implementation.
//
// A standard header must come first: Asio decides from the library's feature
// macros whether it may use aligned_alloc, and every other user of Asio has
// seen a standard header by then. Deciding differently here would pair
// aligned_alloc with operator delete.
#include <cstddef>

#include <asio/impl/src.hpp>
