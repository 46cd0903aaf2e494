#pragma once

// One structure's layout as one side of the provider interface declares it. The client's
// declarations (tls/, csp/) and the stand-in's (testbed/provider/) are compiled in separate
// translation units from the same list (layout_fields.h), so that neither sees the other.

#include <cstddef>
#include <vector>

struct layoutEntry {
    const char* name;  // "Type" for the whole structure, "Type.field" for a member
    size_t offset;
    size_t size;
};

std::vector<layoutEntry> clientLayout();
std::vector<layoutEntry> standinLayout();
