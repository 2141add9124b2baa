// Beast's non-template code, for every unit built with BOOST_BEAST_SEPARATE_COMPILATION.
#include <boost/beast/src.hpp>
