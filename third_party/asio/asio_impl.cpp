// The single translation unit that carries Asio's implementation.
#include <asio/impl/src.hpp>
