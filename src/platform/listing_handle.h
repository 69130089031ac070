// The owner of one open directory listing, whatever the system behind it.
#pragma once

#include <memory>

namespace platform::os {

class Listing;  // each system's own
struct ListingCloser {
    void operator()(Listing* listing) const;
};
// Closes the listing when it goes, whatever the way out.
using ListingPtr = std::unique_ptr<Listing, ListingCloser>;

}  // namespace platform::os
